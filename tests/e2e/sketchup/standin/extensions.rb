# Stand-in for SketchUp's extensions.rb: the extension record that the
# loader registers.
class SketchupExtension
  attr_accessor :name, :path, :version, :creator, :description

  def initialize(name, path)
    @name = name
    @path = path
  end
end
