# Stand-in for SketchUp's Ruby API (Sketchup, UI, Geom), enough for the
# add-on to run under a plain Ruby, and a small model that keeps what the
# calls made: entities with their geometry (faces with their areas, faces
# pushed into solids with their volumes, edges, texts, bounds under the
# transformations of groups and components), tags, definitions, materials,
# scenes, shadow and unit settings, and undo operations that can be
# committed, aborted and undone. Timers run only when the test turns the
# "main loop", and every API call is recorded with the thread it came from.
# Lengths are inches, as in SketchUp. See README.md.
require 'set'
require 'zlib'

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

    # Records one API call; raises when the test asked this call to fail:
    # fail_on[what] is a count of calls to fail, or a block given the
    # call's arguments that says whether this one fails.
    def api(what, *args)
      @calls_lock.synchronize { @calls << Call.new(what, args, Thread.current) }
      left = @fail_on[what]
      if left.respond_to?(:call)
        raise RuntimeError, "#{what} failed" if left.call(*args)
        return
      end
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

    # Everything the model holds, as plain values, so that a test can tell
    # whether two states of the model are the same.
    def snapshot(model = Sketchup.active_model)
      model.snapshot
    end
  end
end

module Geom
  class Point3d
    attr_reader :x, :y, :z

    def initialize(x = 0, y = 0, z = 0)
      x, y, z = x.to_a if x.respond_to?(:to_a) && !x.is_a?(Numeric)
      @x = x.to_f
      @y = y.to_f
      @z = z.to_f
    end

    def to_a
      [@x, @y, @z]
    end

    def transform(t)
      Point3d.new(*t.apply(to_a))
    end

    def ==(other)
      other.respond_to?(:to_a) && to_a == other.to_a
    end
  end

  class Vector3d < Point3d
    # The dot product, as SketchUp's Vector3d#%.
    def %(other)
      x * other.x + y * other.y + z * other.z
    end

    def *(other)
      Vector3d.new(y * other.z - z * other.y, z * other.x - x * other.z, x * other.y - y * other.x)
    end

    def length
      Math.sqrt(self % self)
    end

    def reverse
      Vector3d.new(-x, -y, -z)
    end
  end

  # A 4x4 matrix kept as SketchUp's to_a gives it: 16 numbers, column by
  # column, the translation in 12 to 14.
  class Transformation
    def initialize(m = nil)
      m = m.to_a if m.is_a?(Transformation)
      @m = m ? m.map(&:to_f) : [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1].map(&:to_f)
      raise ArgumentError, 'a transformation needs 16 numbers' unless @m.length == 16
    end

    def to_a
      @m.dup
    end

    def self.translation(v)
      x, y, z = v.to_a
      new([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1])
    end

    # About the axis through point, counter-clockwise by angle (radians).
    def self.rotation(point, axis, angle)
      ux, uy, uz = axis.to_a
      len = Math.sqrt(ux * ux + uy * uy + uz * uz)
      ux /= len
      uy /= len
      uz /= len
      c = Math.cos(angle)
      s = Math.sin(angle)
      t = 1 - c
      r = [t * ux * ux + c, t * ux * uy + s * uz, t * ux * uz - s * uy, 0,
           t * ux * uy - s * uz, t * uy * uy + c, t * uy * uz + s * ux, 0,
           t * ux * uz + s * uy, t * uy * uz - s * ux, t * uz * uz + c, 0, 0, 0, 0, 1]
      p = point.to_a
      translation(p) * new(r) * translation(p.map { |v| -v })
    end

    # scaling(s), scaling(sx, sy, sz) or scaling(point, s).
    def self.scaling(*args)
      if args.length == 2
        p = args[0].to_a
        return translation(p) * scaling(args[1]) * translation(p.map { |v| -v })
      end
      sx, sy, sz = args.length == 1 ? [args[0]] * 3 : args
      new([sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1])
    end

    def *(other)
      a = @m
      b = other.to_a
      out = Array.new(16, 0.0)
      4.times do |col|
        4.times do |row|
          out[col * 4 + row] = (0..3).sum { |k| a[k * 4 + row] * b[col * 4 + k] }
        end
      end
      Transformation.new(out)
    end

    def apply(p)
      x, y, z = p
      [@m[0] * x + @m[4] * y + @m[8] * z + @m[12],
       @m[1] * x + @m[5] * y + @m[9] * z + @m[13],
       @m[2] * x + @m[6] * y + @m[10] * z + @m[14]]
    end

    # How the transformation scales volumes.
    def determinant
      m = @m
      m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) + m[8] * (m[1] * m[6] - m[5] * m[2])
    end

    def origin
      Point3d.new(@m[12], @m[13], @m[14])
    end

    def identity?
      @m == Transformation.new.to_a
    end
  end

  class BoundingBox
    attr_reader :min, :max

    def initialize
      @min = nil
      @max = nil
    end

    def add(*points)
      points.flatten.each do |p|
        a = p.to_a
        @min = @min ? Point3d.new(*@min.to_a.zip(a).map(&:min)) : Point3d.new(*a)
        @max = @max ? Point3d.new(*@max.to_a.zip(a).map(&:max)) : Point3d.new(*a)
      end
      self
    end

    def empty?
      @min.nil?
    end
  end
end

module Sketchup
  class Entity
    attr_reader :model, :persistent_id

    @@ids = 0

    def initialize(model)
      @model = model
      @attrs = {}
      @deleted = false
      @persistent_id = (@@ids += 1)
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

    def attributes
      @attrs.sort_by { |k, _| k }.to_h
    end

    def deleted?
      @deleted
    end

    def mark_deleted(flag)
      @deleted = flag
    end

    def valid?
      !@deleted
    end
  end

  class Drawingelement < Entity
    attr_reader :material, :name, :layer
    attr_accessor :parent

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

    def layer=(l)
      StandIn.api('Drawingelement#layer=', l.respond_to?(:name) ? l.name : l)
      l = @model.layers[l] if l.is_a?(String)
      old = @layer
      @layer = l
      @model.on_undo { @layer = old }
    end

    def hidden?
      @hidden == true
    end

    def hidden=(flag)
      StandIn.api('Drawingelement#hidden=', flag)
      @hidden = flag
    end

    def erase!
      StandIn.api('Drawingelement#erase!')
      @parent.erase_entities(self)
    end

    # The points this element spans, in its parent's coordinates.
    def local_points
      []
    end

    def bounds
      Geom::BoundingBox.new.add(local_points)
    end

    def shape
      { class: self.class.name.split('::').last, layer: @layer && @layer.name, material: @material && @material.name,
        hidden: hidden?, attrs: attributes }
    end
  end

  class Face < Drawingelement
    attr_reader :points, :pushed

    def initialize(model, points)
      super(model)
      @points = points
      @pushed = 0.0
    end

    # Newell's normal of the outline.
    def normal
      nx, ny, nz = newell
      len = Math.sqrt(nx * nx + ny * ny + nz * nz)
      Geom::Vector3d.new(nx / len, ny / len, nz / len)
    end

    # The area of the outline, in square inches.
    def area
      nx, ny, nz = newell
      Math.sqrt(nx * nx + ny * ny + nz * nz) / 2
    end

    def reverse!
      StandIn.api('Face#reverse!')
      old = @points
      @points = @points.reverse
      @model.on_undo { @points = old }
      self
    end

    # Pushes the face along its normal into a solid, as SketchUp's
    # Push/Pull does: a lone face makes a prism of the distance either way
    # (the face moves to the far end; a face where it was, turned the other
    # way, and one face on each side close the solid); a face on a solid
    # that is already there adds to it when pushed out (positive) and cuts
    # through it when pushed in (negative: the sides of the hole stay, the
    # face itself is the hole's mouth and keeps its place).
    def pushpull(distance)
      StandIn.api('Face#pushpull', distance)
      raise ArgumentError, 'this face was pushed already' unless @pushed.zero?
      @first = @parent.solid_volume.zero?
      n = normal
      v = [n.x * distance, n.y * distance, n.z * distance]
      base = @points
      moved = base.map { |p| Geom::Point3d.new(p.x + v[0], p.y + v[1], p.z + v[2]) }
      old = @points
      @pushed = distance
      cut = !@first && distance < 0
      @points = moved unless cut
      @model.on_undo { @pushed = 0.0; @points = old }
      @parent.add_face(base.reverse) unless cut
      base.each_with_index do |a, i|
        b = base[(i + 1) % base.length]
        @parent.add_face([a, b, moved[(i + 1) % base.length], moved[i]])
      end
      nil
    end

    def volume
      return 0.0 if @pushed.zero?
      @first ? (area * @pushed).abs : area * @pushed
    end

    def local_points
      @points
    end

    def shape
      super.merge(points: @points.map(&:to_a), pushed: @pushed)
    end

    private

    def newell
      nx = ny = nz = 0.0
      @points.each_with_index do |p, i|
        q = @points[(i + 1) % @points.length]
        nx += (p.y - q.y) * (p.z + q.z)
        ny += (p.z - q.z) * (p.x + q.x)
        nz += (p.x - q.x) * (p.y + q.y)
      end
      [nx, ny, nz]
    end
  end

  class Edge < Drawingelement
    attr_reader :start_point, :end_point

    def initialize(model, from, to)
      super(model)
      @start_point = from
      @end_point = to
    end

    def length
      Math.sqrt(@start_point.to_a.zip(@end_point.to_a).sum { |a, b| (a - b)**2 })
    end

    def local_points
      [@start_point, @end_point]
    end

    def shape
      super.merge(line: [@start_point.to_a, @end_point.to_a])
    end
  end

  class DimensionLinear < Drawingelement
    attr_reader :text

    def initialize(model, from, to)
      super(model)
      @from = from
      @to = to
    end

    def text=(t)
      StandIn.api('DimensionLinear#text=', t)
      @text = t
    end

    def local_points
      [@from, @to]
    end
  end

  # A leader text (screen text) at a point.
  class Text < Drawingelement
    attr_reader :text, :point

    def initialize(model, text, point)
      super(model)
      @text = text
      @point = point
    end

    def local_points
      [@point]
    end

    def shape
      super.merge(text: @text, point: @point.to_a)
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

    def length
      @list.length
    end
    alias count length
    alias size length

    def [](key)
      return @list[key] if key.is_a?(Integer)
      @list.find { |e| e.name == key }
    end

    private

    def keep(e)
      @list << e
      @model.on_undo { @list.delete(e) }
      e
    end

    def drop(e)
      i = @list.index(e)
      return unless i
      @list.delete_at(i)
      @model.on_undo { @list.insert(i, e) }
    end
  end

  class Entities < Collection
    def keep(e)
      e.parent = self if e.respond_to?(:parent=)
      super
    end
    public :keep

    def add_group(*_entities)
      StandIn.api('Entities#add_group')
      keep(Group.new(@model))
    end

    def add_face(*pts)
      pts = pts[0] if pts.length == 1 && pts[0].is_a?(Array)
      StandIn.api('Entities#add_face', pts.map { |p| p.respond_to?(:to_a) ? p.to_a : p })
      pts = pts.map { |e| e.is_a?(Edge) ? e.start_point : Geom::Point3d.new(*e.to_a) }
      return nil if pts.length < 3 || pts.map(&:to_a).uniq.length < 3
      face = Face.new(@model, pts)
      return nil if face.area < 1e-9
      keep(face)
    end

    def add_line(a, b)
      StandIn.api('Entities#add_line', a.to_a, b.to_a)
      keep(Edge.new(@model, Geom::Point3d.new(*a.to_a), Geom::Point3d.new(*b.to_a)))
    end

    # Edges through the points in order; gives the edges.
    def add_curve(*pts)
      pts = pts.flatten.map { |p| Geom::Point3d.new(*p.to_a) }
      StandIn.api('Entities#add_curve', pts.map(&:to_a))
      raise ArgumentError, 'a curve needs two points' if pts.length < 2
      pts.each_cons(2).map { |a, b| keep(Edge.new(@model, a, b)) }
    end

    def add_circle(center, normal, radius, segments = 24)
      StandIn.api('Entities#add_circle', center.to_a, normal.to_a, radius, segments)
      # Points on the circle in a plane across the normal.
      u = normal.z.abs < 0.9 ? [0, 0, 1] : [1, 0, 0]
      n = normal.to_a
      a = [n[1] * u[2] - n[2] * u[1], n[2] * u[0] - n[0] * u[2], n[0] * u[1] - n[1] * u[0]]
      la = Math.sqrt(a.sum { |v| v * v })
      a = a.map { |v| v / la }
      b = [n[1] * a[2] - n[2] * a[1], n[2] * a[0] - n[0] * a[2], n[0] * a[1] - n[1] * a[0]]
      pts = (0...segments).map do |i|
        t = 2 * Math::PI * i / segments
        Geom::Point3d.new(*(0..2).map { |k| center.to_a[k] + radius * (Math.cos(t) * a[k] + Math.sin(t) * b[k]) })
      end
      pts.each_with_index.map { |p, i| keep(Edge.new(@model, p, pts[(i + 1) % segments])) }
    end

    def add_dimension_linear(from, to, offset)
      StandIn.api('Entities#add_dimension_linear', from.to_a, to.to_a, offset.to_a)
      keep(DimensionLinear.new(@model, Geom::Point3d.new(*from.to_a), Geom::Point3d.new(*to.to_a)))
    end

    def add_text(text, point, _vector = nil)
      StandIn.api('Entities#add_text', text, point.to_a)
      keep(Text.new(@model, text, Geom::Point3d.new(*point.to_a)))
    end

    # Draws the letters as faces on the XY plane from the origin: each line
    # of the text one face as high as the letters and 0.6 of that per letter
    # wide, placed left, centred or right of the origin by the alignment.
    def add_3d_text(string, alignment, _font, _bold = false, _italic = false, letter_height = 1.0,
                    _tolerance = 0.0, z = 0.0, is_filled = true, _extrusion = 0.0)
      StandIn.api('Entities#add_3d_text', string, alignment, letter_height)
      string.split("\n").each_with_index do |line, i|
        next if line.strip.empty?
        w = line.length * 0.6 * letter_height
        x0 = { TextAlignLeft => 0.0, TextAlignCenter => -w / 2, TextAlignRight => -w }.fetch(alignment)
        y0 = -i * 1.5 * letter_height
        pts = [[x0, y0, z], [x0 + w, y0, z], [x0 + w, y0 + letter_height, z], [x0, y0 + letter_height, z]]
        is_filled ? add_face(pts) : add_curve(pts + [pts[0]])
      end
      true
    end

    def add_instance(definition, transformation)
      StandIn.api('Entities#add_instance', definition.name, transformation.to_a)
      keep(ComponentInstance.new(@model, definition, transformation))
    end

    def erase_entities(*list)
      list = list.flatten
      StandIn.api('Entities#erase_entities', list.length)
      list.each do |e|
        drop(e)
        e.mark_deleted(true)
        @model.on_undo { e.mark_deleted(false) }
      end
      nil
    end

    def transform_entities(t, *list)
      StandIn.api('Entities#transform_entities', t.to_a)
      list.flatten.each { |e| e.transform!(t) }
      true
    end

    # What the faces of this collection enclose, in cubic inches: the
    # solids that Push/Pull made, and the faces that close around a volume
    # of their own (every edge shared by exactly two of them).
    def solid_volume
      faces = @list.grep(Face)
      pushed, loose = faces.partition { |f| f.pushed != 0 }
      # The faces that Push/Pull made count in the volume of their solid.
      made = pushed.empty? ? loose : []
      pushed.sum(&:volume) + shell_volume(made)
    end

    def shell_volume(faces)
      return 0.0 if faces.length < 4
      edges = Hash.new(0)
      faces.each do |f|
        f.points.each_with_index do |p, i|
          q = f.points[(i + 1) % f.points.length]
          edges[[p.to_a.map { |v| v.round(6) }, q.to_a.map { |v| v.round(6) }].sort] += 1
        end
      end
      return 0.0 unless edges.values.all? { |n| n == 2 }
      faces.sum do |f|
        a = f.points[0].to_a
        f.points.each_cons(2).drop(1).sum do |pb, pc|
          b = pb.to_a
          c = pc.to_a
          a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0])
        end
      end.abs / 6.0
    end

    def snapshot
      @list.map(&:shape)
    end
  end

  # What groups and component instances share: a transformation over
  # entities of their own.
  module Instance
    attr_reader :transformation

    def transform!(t)
      StandIn.api("#{self.class.name.split('::').last}#transform!", t.to_a)
      old = @transformation
      @transformation = t * @transformation
      @model.on_undo { @transformation = old }
      self
    end

    def transformation=(t)
      old = @transformation
      @transformation = t
      @model.on_undo { @transformation = old }
    end

    # The volume of the solid in cubic inches; negative when there is none.
    def volume
      v = entities.solid_volume
      v > 0 ? v * @transformation.determinant.abs : -1.0
    end

    def local_points
      entities.flat_map { |e| e.local_points }.map { |p| p.transform(@transformation) }
    end

    def shape
      super.merge(transformation: @transformation.to_a.map { |v| v.round(9) }, entities: entities.snapshot)
    end
  end

  class Group < Drawingelement
    include Instance
    attr_reader :entities

    def initialize(model)
      super(model)
      @entities = Entities.new(model)
      @transformation = Geom::Transformation.new
    end

    # A new group beside this one with copies of its entities, attributes,
    # tag and material.
    def copy
      StandIn.api('Group#copy')
      twin = @parent.add_group
      twin.transformation = @transformation
      @entities.each { |e| twin.entities.keep(e.duplicate(@model)) }
      attributes.each { |(d, k), v| twin.set_attribute(d, k, v) }
      twin.layer = @layer if @layer
      twin.material = @material if @material
      twin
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

    def instances
      @model.entities.grep(ComponentInstance).select { |i| i.definition == self }
    end
  end

  class ComponentInstance < Drawingelement
    include Instance
    attr_reader :definition

    def initialize(model, definition, transformation)
      super(model)
      @definition = definition
      @transformation = transformation
    end

    def entities
      @definition.entities
    end

    def shape
      super.merge(definition: @definition.name)
    end
  end

  # Copies of plain geometry, for Group#copy.
  class Drawingelement
    def duplicate(model)
      twin = dup
      twin.instance_variable_set(:@model, model)
      twin.instance_variable_set(:@attrs, attributes.dup)
      twin.instance_variable_set(:@persistent_id, (@@ids += 1))
      twin
    end
  end

  class LineStyle
    attr_reader :name

    def initialize(name)
      @name = name
    end
  end

  # SketchUp's own line styles (2019 and later).
  class LineStyles
    include Enumerable
    NAMES = ['Solid Basic', 'Dash', 'Dash Dot', 'Dash Dot Dot', 'Dash Space', 'Dot', 'Short Dash'].freeze

    def initialize
      @styles = NAMES.map { |n| LineStyle.new(n) }
    end

    def each(&block)
      @styles.each(&block)
    end

    def [](name)
      @styles.find { |s| s.name == name }
    end
  end

  class Layer < Entity
    attr_reader :name, :color, :line_style

    def initialize(model, name)
      super(model)
      @name = name
      @visible = true
    end

    def color=(c)
      StandIn.api('Layer#color=', c.rgb)
      old = @color
      @color = c
      @model.on_undo { @color = old }
    end

    def line_style=(s)
      StandIn.api('Layer#line_style=', s && s.name)
      old = @line_style
      @line_style = s
      @model.on_undo { @line_style = old }
    end

    def visible?
      @visible
    end

    def shape
      { name: @name, color: @color && @color.rgb, line_style: @line_style && @line_style.name, attrs: attributes }
    end
  end

  class Layers < Collection
    def initialize(model)
      super
      @list << Layer.new(model, 'Layer0')
    end

    def add(name)
      StandIn.api('Layers#add', name)
      self[name] || keep(Layer.new(@model, name))
    end

    # SketchUp 2021 and later; the entities on it go to Layer0.
    def remove(layer, _remove_entities = false)
      StandIn.api('Layers#remove', layer.name)
      raise ArgumentError, 'Layer0 cannot be removed' if layer == @list.first
      @model.every_element { |e| e.layer = nil if e.layer == layer }
      drop(layer)
      true
    end

    def purge_unused
      StandIn.api('Layers#purge_unused')
      used = Set.new
      @model.every_element { |e| used << e.layer if e.layer }
      @list.drop(1).each { |l| drop(l) unless used.include?(l) || l.get_attribute('ombix', 'record') }
      nil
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

    def purge_unused
      StandIn.api('DefinitionList#purge_unused')
      each { |d| drop(d) if d.instances.empty? }
      nil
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

    def purge_unused
      StandIn.api('Materials#purge_unused')
      used = Set.new
      @model.every_element { |e| used << e.material if e.material }
      each { |m| drop(m) unless used.include?(m) }
      nil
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

  class Camera
    attr_reader :eye, :target, :up

    def initialize(eye = [0, 0, 1000], target = [0, 0, 0], up = [0, 1, 0])
      @eye = Geom::Point3d.new(*eye.to_a)
      @target = Geom::Point3d.new(*target.to_a)
      @up = Geom::Vector3d.new(*up.to_a)
    end
  end

  class Page
    attr_reader :name, :camera

    def initialize(name, camera)
      @name = name
      @camera = camera
    end
  end

  class Pages < Collection
    attr_reader :selected_page

    def add(name = nil)
      StandIn.api('Pages#add', name)
      keep(Page.new(name || "Scene #{length + 1}", @model.active_view.camera))
    end

    def selected_page=(page)
      StandIn.api('Pages#selected_page=', page.name)
      @selected_page = page
      @model.active_view.camera = page.camera
    end

    def snapshot
      map { |p| [p.name, p.camera.eye.to_a, p.camera.target.to_a] }
    end
  end

  # SketchUp's picture of the model from its camera; this stand-in paints
  # a plain PNG of the asked size whose grey tells the camera's height.
  class View
    attr_reader :camera

    def initialize
      @camera = Camera.new
    end

    def camera=(c)
      StandIn.api('View#camera=', c.eye.to_a)
      @camera = c
    end

    def write_image(options)
      StandIn.api('View#write_image', options)
      w = options[:width]
      h = options[:height]
      grey = (@camera.eye.z.abs % 256).to_i
      File.binwrite(options[:filename], StandIn.png(w, h, grey))
      true
    end
  end

  # Key-to-value settings that an undo takes back (ShadowInfo, the options
  # of OptionsManager).
  class Settings
    include Enumerable

    def initialize(model, values)
      @model = model
      @values = values
    end

    def [](key)
      @values[key]
    end

    def []=(key, value)
      StandIn.api("#{self.class.name.split('::').last}#[]=", key, value)
      had = @values.key?(key)
      old = @values[key]
      @values[key] = value
      @model.on_undo { had ? @values[key] = old : @values.delete(key) }
    end

    def each(&block)
      @values.each(&block)
    end

    def to_h
      @values.dup
    end
  end

  class ShadowInfo < Settings; end
  class OptionsProvider < Settings; end

  class OptionsManager
    def initialize(model)
      @providers = { 'UnitsOptions' => OptionsProvider.new(model, 'LengthUnit' => 0, 'LengthFormat' => 1) }
    end

    def [](name)
      @providers[name]
    end

    def to_h
      @providers.transform_values(&:to_h)
    end
  end

  class Model
    attr_reader :entities, :layers, :definitions, :materials, :selection, :undo_stack, :aborted, :exports,
                :pages, :shadow_info, :options, :active_view, :line_styles, :name, :description

    def initialize
      @op = nil
      @entities = Entities.new(self)
      @layers = Layers.new(self)
      @definitions = DefinitionList.new(self)
      @materials = Materials.new(self)
      @pages = Pages.new(self)
      @selection = Selection.new
      @shadow_info = ShadowInfo.new(self, 'Latitude' => 40.0, 'Longitude' => -105.0, 'NorthAngle' => 0.0,
                                          'City' => 'Boulder (CO)', 'DisplayShadows' => false)
      @options = OptionsManager.new(self)
      @active_view = View.new
      @line_styles = LineStyles.new
      @undo_stack = []
      @aborted = []
      @exports = []
      @name = ''
      @description = ''
    end

    # What the person edits: the model, or the group or component opened
    # for editing (SketchUp 2020's active_path).
    def active_entities
      @active_path ? @active_path.last.entities : @entities
    end

    def active_path=(path)
      StandIn.api('Model#active_path=', path && path.length)
      @active_path = path && !path.empty? ? path : nil
    end

    def name=(text)
      StandIn.api('Model#name=', text)
      old = @name
      @name = text
      on_undo { @name = old }
    end

    def description=(text)
      StandIn.api('Model#description=', text)
      old = @description
      @description = text
      on_undo { @description = old }
    end

    def on_undo(&block)
      @op[:undo] << block if @op
    end

    # Every element of the model, inside groups and definitions too.
    def every_element(list = @entities, &block)
      list.each do |e|
        yield e
        every_element(e.entities, &block) if e.is_a?(Group)
      end
      @definitions.each { |d| d.entities.each(&block) } if list == @entities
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

    def snapshot
      { entities: @entities.snapshot, layers: @layers.map(&:shape), definitions: @definitions.map(&:name),
        materials: @materials.map(&:name), pages: @pages.snapshot, shadow: @shadow_info.to_h, options: @options.to_h,
        name: @name, description: @description }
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

TextAlignLeft = 0
TextAlignRight = 1
TextAlignCenter = 2

module StandIn
  # A grey PNG of w x h pixels.
  def self.png(w, h, grey)
    chunk = lambda do |type, data|
      [data.bytesize].pack('N') + type + data + [Zlib.crc32(type + data)].pack('N')
    end
    rows = ([0] + [grey] * w).pack('C*') * h
    "\x89PNG\r\n\x1a\n".b + chunk.call('IHDR', [w, h, 8, 0, 0, 0, 0].pack('NNCCCCC')) +
      chunk.call('IDAT', Zlib::Deflate.deflate(rows)) + chunk.call('IEND', '')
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
