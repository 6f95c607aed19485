# Loads an installed SketchUp Plugins folder as SketchUp does at its start,
# with the stand-in SketchUp API of tests/e2e/sketchup, then turns SketchUp's
# main loop until it is ended. A line "model" on standard input is answered
# on standard output by one JSON line whose "elements" are the add-on's
# elements in the model, each its record and its volume in cubic
# millimetres (the model keeps inches; a negative volume is an element that
# is not a solid).
#   ruby sketchup_loader.rb PLUGINS
require 'json'

plugins = ARGV.fetch(0)
$LOAD_PATH.unshift(File.join(ENV.fetch('OMBIX_SOURCE_DIR'), 'tests/e2e/sketchup/standin'))
$LOAD_PATH.unshift(plugins)
require 'sketchup.rb'
require 'extensions.rb'
load File.join(plugins, 'ombix_arvel.rb')
$stdout.puts 'loaded'
$stdout.flush

def elements
  Sketchup.active_model.entities.filter_map do |e|
    record = e.get_attribute('ombix', 'record')
    next unless record
    { 'record' => JSON.parse(record), 'volume' => e.respond_to?(:volume) ? e.volume * 25.4**3 : nil }
  end
end

input = $stdin
StandIn.run_until(300) do
  if input && IO.select([input], nil, nil, 0)
    line = input.gets
    if line.nil?
      input = nil
    elsif line.strip == 'model'
      $stdout.puts JSON.generate('elements' => elements)
      $stdout.flush
    end
  end
  false
end
