# Ombix for SketchUp: connects SketchUp to Arvel Studio through the Ombix app
# on this computer. SketchUp loads this file from its Plugins folder; it
# registers the extension, whose code lies in the folder ombix_arvel. This
# file itself is kept to Ruby 2.0 so that an older SketchUp can still say
# why the add-on does not run there.
require 'sketchup.rb'
require 'extensions.rb'

module OmbixArvel
  too_old = (RUBY_VERSION.split('.').map { |n| n.to_i } <=> [2, 5]) < 0
  if too_old
    UI.messagebox('Ombix needs SketchUp 2020 or later; this SketchUp runs Ruby ' + RUBY_VERSION + '.')
  else
    require 'ombix_arvel/version'
    extension = SketchupExtension.new('Ombix', File.join('ombix_arvel', 'main'))
    extension.version = VERSION
    extension.creator = 'Ombix'
    extension.description = 'Connects SketchUp to Arvel Studio through the Ombix app.'
    Sketchup.register_extension(extension, true)
  end
end
