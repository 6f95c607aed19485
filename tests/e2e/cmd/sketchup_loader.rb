# Loads an installed SketchUp Plugins folder as SketchUp does at its start,
# with the stand-in SketchUp API of tests/e2e/sketchup, then turns SketchUp's
# main loop until it is ended.
#   ruby sketchup_loader.rb PLUGINS
plugins = ARGV.fetch(0)
$LOAD_PATH.unshift(File.join(ENV.fetch('OMBIX_SOURCE_DIR'), 'tests/e2e/sketchup/standin'))
$LOAD_PATH.unshift(plugins)
require 'sketchup.rb'
require 'extensions.rb'
load File.join(plugins, 'ombix_arvel.rb')
$stdout.puts 'loaded'
$stdout.flush
StandIn.run_until(300) { false }
