# Stand-in for SketchUp's Ruby API (Sketchup, UI, Geom), enough for the
# add-on to run under a plain Ruby: a model with entities, tags, definitions
# and materials, undo operations that can be committed, aborted and undone,
# timers that run only when the test turns the "main loop", and a record of
# every API call with the thread it came from. See README.md.
require 'set'

module StandIn
  Call = Struct.new(:what, :args, :thread)

  class << self
    attr_accessor :main_thread, :messages, :urls, :prefs, :status, :menus, :toolbars, :fail_on
    attr_reader :calls, :timers

    def reset
      @calls = []
      @calls_lock = Mutex.new
      @timers = []
      @messages = []
      @urls = []
      @prefs = {}
      @status = nil
      @menus = []
      @toolbars = []
      @fail_on = {}
      @main_thread = Thread.current
      Sketchup.reset_model
    end

    # Records one API call; raises when the test asked this call to fail.
    def api(what, *args)
      @calls_lock.synchronize { @calls << Call.new(what, args, Thread.current) }
      left = @fail_on[what]
      return unless left && left > 0
      @fail_on[what] = left - 1
      raise RuntimeError, "#{what} failed"
    end

    def calls_of(what)
      @calls_lock.synchronize { @calls.select { |c| c.what == what } }
    end

    # Runs the due timers on the calling thread (SketchUp's main thread)
    # until the block is true or the time is up; gives the block's value.
    def run_until(seconds = 10)
      deadline = Time.now + seconds
      loop do
        value = yield
        return value if value
        return nil if Time.now >= deadline
        turn
        sleep 0.005
      end
    end

    def turn
      now = Time.now
      @timers.dup.each do |t|
        next if t[:stopped] || now < t[:due]
        t[:due] = now + t[:interval]
        t[:stopped] = true unless t[:repeat]
        t[:block].call
      end
    end
  end
end

module Geom
  class Point3d
    attr_reader :x, :y, :z

    def initialize(x = 0, y = 0, z = 0)
      @x = x.to_f
      @y = y.to_f
      @z = z.to_f
    end

    def to_a
      [@x, @y, @z]
    end
  end

  class Vector3d < Point3d
    # The dot product, as SketchUp's Vector3d#%.
    def %(other)
      x * other.x + y * other.y + z * other.z
    end

    def reverse
      Vector3d.new(-x, -y, -z)
    end
  end

  class Transformation
    attr_reader :parts

    def initialize(parts)
      @parts = parts
    end

    def self.translation(p)
      new([[:translation, p.to_a]])
    end

    def self.rotation(point, axis, angle)
      new([[:rotation, point.to_a, axis.to_a, angle]])
    end

    def self.scaling(*s)
      new([[:scaling, s]])
    end

    def *(other)
      Transformation.new(parts + other.parts)
    end
  end
end

module Sketchup
  class Entity
    attr_reader :model, :deleted

    def initialize(model)
      @model = model
      @attrs = {}
    end

    def set_attribute(dict, key, value)
      StandIn.api('Entity#set_attribute', dict, key)
      had = @attrs.key?([dict, key])
      old = @attrs[[dict, key]]
      @attrs[[dict, key]] = value
      @model.on_undo { had ? @attrs[[dict, key]] = old : @attrs.delete([dict, key]) }
      value
    end

    def get_attribute(dict, key, default = nil)
      @attrs.fetch([dict, key], default)
    end
  end

  class Drawingelement < Entity
    attr_reader :material, :name

    def material=(m)
      StandIn.api('Drawingelement#material=', m && m.name)
      old = @material
      @material = m
      @model.on_undo { @material = old }
    end

    def name=(text)
      StandIn.api('Drawingelement#name=', text)
      @name = text
    end
  end

  class Face < Drawingelement
    attr_reader :points, :pushed

    def initialize(model, points)
      super(model)
      @points = points
      @pushed = 0
    end

    # Newell's normal of the outline.
    def normal
      nx = ny = nz = 0.0
      @points.each_with_index do |p, i|
        q = @points[(i + 1) % @points.length]
        nx += (p.y - q.y) * (p.z + q.z)
        ny += (p.z - q.z) * (p.x + q.x)
        nz += (p.x - q.x) * (p.y + q.y)
      end
      len = Math.sqrt(nx * nx + ny * ny + nz * nz)
      Geom::Vector3d.new(nx / len, ny / len, nz / len)
    end

    def reverse!
      StandIn.api('Face#reverse!')
      @points = @points.reverse
      self
    end

    def pushpull(distance)
      StandIn.api('Face#pushpull', distance)
      @pushed += distance
      nil
    end
  end

  class Edge < Drawingelement; end

  class DimensionLinear < Drawingelement
    attr_reader :text

    def text=(t)
      StandIn.api('DimensionLinear#text=', t)
      @text = t
    end
  end

  # What the model's lists share: enumeration, lookup by name, and additions
  # that an undo takes back.
  class Collection
    include Enumerable

    def initialize(model)
      @model = model
      @list = []
    end

    def each(&block)
      @list.dup.each(&block)
    end

    def [](name)
      @list.find { |e| e.name == name }
    end

    private

    def keep(e)
      @list << e
      @model.on_undo { @list.delete(e) }
      e
    end
  end

  class Entities < Collection

    def add_group
      StandIn.api('Entities#add_group')
      keep(Group.new(@model))
    end

    def add_face(*pts)
      pts = pts.flatten
      StandIn.api('Entities#add_face', pts.map { |p| p.respond_to?(:to_a) ? p.to_a : p })
      pts = pts.map { |e| e.is_a?(Edge) ? e.start_point : e }
      return nil if pts.length < 3 || pts.map(&:to_a).uniq.length < 3
      face = Face.new(@model, pts)
      begin
        face.normal
      rescue ZeroDivisionError, FloatDomainError
        return nil
      end
      return nil if face.normal.to_a.any?(&:nan?)
      keep(face)
    end

    def add_circle(center, normal, radius, segments = 24)
      StandIn.api('Entities#add_circle', center.to_a, normal.to_a, radius, segments)
      # Points on the circle in a plane across the normal.
      u = normal.z.abs < 0.9 ? [0, 0, 1] : [1, 0, 0]
      n = normal.to_a
      a = [n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]]
      b = [n[1] * a[2] - n[2] * a[1], n[2] * a[0] - n[0] * a[2], n[0] * a[1] - n[1] * a[0]]
      (0...segments).map do |i|
        t = 2 * Math::PI * i / segments
        p = (0..2).map { |k| center.to_a[k] + radius * (Math.cos(t) * a[k] + Math.sin(t) * b[k]) }
        keep(Edge.new(@model).tap { |e| e.define_singleton_method(:start_point) { Geom::Point3d.new(*p) } })
      end
    end

    def add_dimension_linear(from, to, offset)
      StandIn.api('Entities#add_dimension_linear', from.to_a, to.to_a, offset.to_a)
      keep(DimensionLinear.new(@model))
    end

    def add_instance(definition, transformation)
      StandIn.api('Entities#add_instance', definition.name, transformation.parts)
      keep(ComponentInstance.new(@model, definition, transformation))
    end
  end

  class Group < Drawingelement
    attr_reader :entities

    def initialize(model)
      super(model)
      @entities = Entities.new(model)
    end
  end

  class ComponentDefinition < Entity
    attr_reader :entities, :name, :path

    def initialize(model, name, path = nil)
      super(model)
      @name = name
      @path = path
      @entities = Entities.new(model)
    end

    def name=(text)
      StandIn.api('ComponentDefinition#name=', text)
      @name = text
    end
  end

  class ComponentInstance < Drawingelement
    attr_reader :definition, :transformation

    def initialize(model, definition, transformation)
      super(model)
      @definition = definition
      @transformation = transformation
    end
  end

  class Layer < Entity
    attr_reader :name

    def initialize(model, name)
      super(model)
      @name = name
    end
  end

  class Layers < Collection
    def add(name)
      StandIn.api('Layers#add', name)
      self[name] || keep(Layer.new(@model, name))
    end
  end

  class DefinitionList < Collection
    def add(name)
      StandIn.api('DefinitionList#add', name)
      keep(ComponentDefinition.new(@model, name))
    end

    # Reads .skp and, from SketchUp 2021.1 on, other formats; this stand-in
    # reads any file that exists.
    def load(path)
      StandIn.api('DefinitionList#load', path)
      raise IOError, "cannot read #{path}" unless File.file?(path)
      keep(ComponentDefinition.new(@model, File.basename(path, '.*'), path))
    end
  end

  class Color
    attr_reader :rgb

    def initialize(r, g, b)
      @rgb = [r, g, b]
    end
  end

  class Texture
    attr_reader :path, :size

    def initialize(path)
      @path = path
    end

    def size=(wh)
      StandIn.api('Texture#size=', wh)
      @size = wh
    end
  end

  class Material < Entity
    attr_reader :name, :color, :alpha, :texture

    def initialize(model, name)
      super(model)
      @name = name
    end

    def color=(c)
      StandIn.api('Material#color=', c.rgb)
      @color = c
    end

    def alpha=(a)
      StandIn.api('Material#alpha=', a)
      @alpha = a
    end

    def texture=(path)
      StandIn.api('Material#texture=', path)
      @texture = Texture.new(path)
    end
  end

  class Materials < Collection
    def add(name)
      StandIn.api('Materials#add', name)
      keep(Material.new(@model, name))
    end
  end

  class Selection
    attr_accessor :items

    def initialize
      @items = []
    end

    def to_a
      @items.dup
    end
  end

  class Model
    attr_reader :entities, :layers, :definitions, :materials, :selection, :undo_stack, :aborted, :exports

    def initialize
      @entities = Entities.new(self)
      @layers = Layers.new(self)
      @definitions = DefinitionList.new(self)
      @materials = Materials.new(self)
      @selection = Selection.new
      @undo_stack = []
      @op = nil
      @aborted = []
      @exports = []
    end

    def active_entities
      @entities
    end

    def on_undo(&block)
      @op[:undo] << block if @op
    end

    def start_operation(name, disable_ui = false)
      StandIn.api('Model#start_operation', name, disable_ui)
      raise 'an operation is already open' if @op
      @op = { name: name, undo: [] }
      true
    end

    def commit_operation
      StandIn.api('Model#commit_operation')
      @undo_stack << @op
      @op = nil
      true
    end

    def abort_operation
      StandIn.api('Model#abort_operation')
      @op[:undo].reverse_each(&:call)
      @aborted << @op[:name]
      @op = nil
      true
    end

    def undo_last
      op = @undo_stack.pop
      op[:undo].reverse_each(&:call) if op
    end

    def save_copy(path)
      StandIn.api('Model#save_copy', path)
      File.write(path, 'skp copy')
      @exports << path
      true
    end

    def export(path, show_summary = false)
      StandIn.api('Model#export', path, show_summary)
      File.write(path, "export of #{File.extname(path)}")
      @exports << path
      true
    end
  end

  class << self
    attr_reader :extensions

    def reset_model
      @model = Model.new
      @extensions = []
    end

    def active_model
      StandIn.api('Sketchup.active_model')
      @model
    end

    def version
      StandIn.api('Sketchup.version')
      '20.0.363'
    end

    def undo
      StandIn.api('Sketchup.undo')
      @model.undo_last
    end

    def status_text=(text)
      StandIn.api('Sketchup.status_text=', text)
      StandIn.status = text
    end

    def read_default(section, key, default = nil)
      StandIn.api('Sketchup.read_default', section, key)
      StandIn.prefs.fetch([section, key], default)
    end

    def write_default(section, key, value)
      StandIn.api('Sketchup.write_default', section, key, value)
      StandIn.prefs[[section, key]] = value
    end

    # Loads the extension at once, as SketchUp does for one it registers
    # with load_at_start.
    def register_extension(ext, load_at_start)
      StandIn.api('Sketchup.register_extension', ext.name, load_at_start)
      @extensions << ext
      require ext.path if load_at_start
      true
    end
  end
end

module UI
  class Menu
    attr_reader :title, :items

    def initialize(title)
      @title = title
      @items = []
    end

    def add_submenu(title)
      StandIn.api('Menu#add_submenu', title)
      sub = Menu.new(title)
      @items << sub
      StandIn.menus << sub
      sub
    end

    def add_item(text, &block)
      StandIn.api('Menu#add_item', text)
      @items << [text, block]
      @items.length
    end

    def add_separator
      StandIn.api('Menu#add_separator')
      @items << :separator
    end

    # What a click on the item does.
    def click(text)
      item = @items.find { |i| i.is_a?(Array) && i[0].start_with?(text) }
      raise "no menu item #{text}" unless item
      item[1].call
    end
  end

  class Command
    attr_accessor :small_icon, :large_icon, :tooltip
    attr_reader :text, :block

    def initialize(text, &block)
      @text = text
      @block = block
    end
  end

  class Toolbar
    attr_reader :name, :items

    def initialize(name)
      @name = name
      @items = []
      StandIn.toolbars << self
    end

    def add_item(cmd)
      StandIn.api('Toolbar#add_item', cmd.text)
      @items << cmd
    end

    def show
      StandIn.api('Toolbar#show')
    end
  end

  class << self
    def start_timer(seconds, repeat = false, &block)
      StandIn.api('UI.start_timer', seconds, repeat)
      StandIn.timers << { interval: seconds, repeat: repeat, block: block, due: Time.now + seconds }
      StandIn.timers.length
    end

    def menu(name = 'Extensions')
      StandIn.api('UI.menu', name)
      @menus ||= {}
      @menus[name] ||= Menu.new(name)
    end

    def messagebox(text, *_rest)
      StandIn.api('UI.messagebox', text)
      StandIn.messages << text
      1
    end

    def openURL(url)
      StandIn.api('UI.openURL', url)
      StandIn.urls << url
      true
    end
  end
end

StandIn.reset
