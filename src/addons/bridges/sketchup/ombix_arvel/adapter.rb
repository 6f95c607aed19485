# The only code that calls SketchUp's Ruby API. Everything it is given is
# already in SketchUp's units (inches) and shapes; every entity it makes
# keeps the add-on's record in the attribute dictionary "ombix".
require 'json'
require 'ombix_arvel/protocol'

module OmbixArvel
  class Adapter
    DICT = 'ombix'.freeze
    PREFS = 'OmbixArvel'.freeze

    def model
      Sketchup.active_model
    end

    def version
      Sketchup.version.to_s
    end

    # Runs the block as one undo step; any error aborts it, so the model is
    # left as it was.
    def operation(name)
      m = model
      m.start_operation(name, true)
      begin
        result = yield
      rescue Exception
        m.abort_operation
        raise
      end
      m.commit_operation
      result
    end

    def undo
      Sketchup.undo
    end

    # Every record of the add-on's entities, openings included.
    def records
      out = []
      model.layers.each { |l| r = record_of(l); out << r if r }
      model.entities.each do |e|
        r = record_of(e)
        next unless r
        out << r
        openings = e.get_attribute(DICT, 'openings')
        JSON.parse(openings).each { |o| out << o } if openings.is_a?(String)
      end
      out
    end

    def add_level(name, rec)
      layer = model.layers.add(name)
      layer.set_attribute(DICT, 'record', JSON.generate(rec))
      layer
    end

    # An outline at its height, pushed up by height (a face alone when 0).
    def add_prism(outline, height, rec)
      group = model.active_entities.add_group
      face = group.entities.add_face(outline.map { |p| Geom::Point3d.new(*p) })
      raise Protocol::Failure.new('geometry_failed', "SketchUp could not draw the #{rec['kind']}") unless face
      face.reverse! if face.normal.z < 0
      face.pushpull(height) if height > 0
      tag(group, rec)
    end

    # Cuts a rectangle drawn on the wall's side through its thickness.
    def cut_opening(wall_id, rect, depth, rec)
      wall = entity(wall_id)
      face = wall.entities.add_face(rect.map { |p| Geom::Point3d.new(*p) })
      raise Protocol::Failure.new('geometry_failed', 'SketchUp could not cut the opening') unless face
      face.pushpull(-depth)
      list = wall.get_attribute(DICT, 'openings')
      list = list.is_a?(String) ? JSON.parse(list) : []
      wall.set_attribute(DICT, 'openings', JSON.generate(list + [rec]))
    end

    def add_dimension(from, to, offset, text, rec)
      dim = model.active_entities.add_dimension_linear(Geom::Point3d.new(*from), Geom::Point3d.new(*to),
                                                       Geom::Vector3d.new(*offset))
      raise Protocol::Failure.new('geometry_failed', 'SketchUp could not draw the dimension') unless dim
      dim.text = text if text
      tag(dim, rec)
    end

    def definition_info(name)
      d = model.definitions[name]
      return nil unless d
      size = d.get_attribute(DICT, 'size_m')
      { library: d.get_attribute(DICT, 'library') == true, size_m: size.is_a?(String) ? JSON.parse(size) : nil }
    end

    # A library model's file as the definition of that name; false when
    # SketchUp cannot read it.
    def load_definition(name, path, size_m)
      d = model.definitions.load(path)
      return false unless d
      d.name = name
      d.set_attribute(DICT, 'library', true)
      d.set_attribute(DICT, 'size_m', JSON.generate(size_m)) if size_m
      true
    rescue StandardError
      false
    end

    def build_definition(name, parts)
      d = model.definitions.add(name)
      parts.each do |p|
        before = d.entities.grep(Sketchup::Face)
        if p[:shape] == 'box'
          lo = p[:min]
          hi = p[:max]
          base = [[lo[0], lo[1], lo[2]], [hi[0], lo[1], lo[2]], [hi[0], hi[1], lo[2]], [lo[0], hi[1], lo[2]]]
          face = d.entities.add_face(base.map { |q| Geom::Point3d.new(*q) })
          raise Protocol::Failure.new('geometry_failed', 'SketchUp could not draw a box part') unless face
          face.reverse! if face.normal.z < 0
          face.pushpull(hi[2] - lo[2])
        else
          axis = { 'x' => [1, 0, 0], 'y' => [0, 1, 0], 'z' => [0, 0, 1] }[p[:axis]]
          normal = Geom::Vector3d.new(*axis)
          edges = d.entities.add_circle(Geom::Point3d.new(*p[:center]), normal, p[:radius], 24)
          face = d.entities.add_face(edges)
          raise Protocol::Failure.new('geometry_failed', 'SketchUp could not draw a cylinder part') unless face
          face.reverse! if face.normal % normal < 0
          face.pushpull(p[:height])
        end
        mat = material(p[:paint])
        (d.entities.grep(Sketchup::Face) - before).each { |f| f.material = mat }
      end
      d
    end

    def place(name, origin, degrees, scale, rec)
      d = model.definitions[name]
      t = Geom::Transformation.translation(Geom::Point3d.new(*origin)) *
          Geom::Transformation.rotation(Geom::Point3d.new(0, 0, 0), Geom::Vector3d.new(0, 0, 1), degrees * Math::PI / 180) *
          Geom::Transformation.scaling(*scale)
      inst = model.active_entities.add_instance(d, t)
      inst.name = rec['name'].to_s
      tag(inst, rec)
    end

    # Paints an entity: a group face by face ("top", "bottom", "sides" or
    # "all"), anything else as a whole.
    def paint(id, paint, faces)
      e = entity(id)
      mat = material(paint)
      unless e.is_a?(Sketchup::Group)
        e.material = mat
        return
      end
      e.entities.grep(Sketchup::Face).each do |f|
        z = f.normal.z
        hit = case faces
              when 'top' then z > 0.5
              when 'bottom' then z < -0.5
              when 'sides' then z.abs <= 0.5
              else true
              end
        f.material = mat if hit
      end
    end

    def material(paint)
      mats = model.materials
      m = mats[paint[:key]] || mats.add(paint[:key])
      m.color = Sketchup::Color.new(*paint[:color])
      m.alpha = paint[:opacity]
      if paint[:texture]
        m.texture = paint[:texture]
        m.texture.size = paint[:texture_in] if m.texture && paint[:texture_in]
      end
      m
    end

    def export(path, format)
      format == 'skp' ? model.save_copy(path) : model.export(path, false)
    end

    # Marks the selected entities for the takeoff as walls or doors.
    def classify(category)
      chosen = model.selection.to_a
      operation("Ombix: classify as #{category}") do
        chosen.each { |e| e.set_attribute(DICT, 'category', category) }
      end
      chosen.length
    end

    # --- SketchUp's user interface ------------------------------------------

    def every(seconds, &block)
      UI.start_timer(seconds, true, &block)
    end

    def status_text(text)
      Sketchup.status_text = text
    end

    def message(text)
      UI.messagebox(text)
    end

    def open_url(url)
      UI.openURL(url)
    end

    def read_pref(key, default)
      Sketchup.read_default(PREFS, key, default)
    end

    def write_pref(key, value)
      Sketchup.write_default(PREFS, key, value)
    end

    # The menu (items as [text, block] or nil for a separator) and the
    # toolbar (items as [text, icon name, block]).
    def install_ui(menu_items, tool_items, icons)
      menu = UI.menu('Extensions').add_submenu('Ombix')
      menu_items.each { |item| item ? menu.add_item(item[0], &item[1]) : menu.add_separator }
      bar = UI::Toolbar.new('Ombix')
      tool_items.each do |text, icon, block|
        cmd = UI::Command.new(text, &block)
        cmd.small_icon = File.join(icons, "#{icon}_24.png")
        cmd.large_icon = File.join(icons, "#{icon}_32.png")
        cmd.tooltip = text
        bar.add_item(cmd)
      end
      bar.show
    end

    private

    def record_of(e)
      text = e.get_attribute(DICT, 'record')
      text.is_a?(String) ? JSON.parse(text) : nil
    rescue JSON::ParserError
      nil
    end

    def tag(e, rec)
      e.set_attribute(DICT, 'record', JSON.generate(rec))
      e
    end

    def entity(id)
      found = model.entities.find { |e| (r = record_of(e)) && r['id'] == id }
      raise Protocol::Failure.new('not_found', "no entity #{id} in this model") unless found
      found
    end
  end
end
