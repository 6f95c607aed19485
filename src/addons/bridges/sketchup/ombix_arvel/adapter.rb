# The only code that calls SketchUp's Ruby API. Everything it is given is
# already in SketchUp's units (inches) and shapes; every entity it makes
# keeps the add-on's record in the attribute dictionary "ombix". Each
# element is one group (or component instance) at the top of the model
# (also while the person has a group open for editing), so that it can be
# found, moved, copied, tagged, painted and erased as one.
require 'json'
require 'tmpdir'
require 'ombix_arvel/protocol'

module OmbixArvel
  class Adapter
    DICT = 'ombix'.freeze
    PREFS = 'OmbixArvel'.freeze
    # UnitsOptions "LengthUnit": 2 is millimetres; "LengthFormat" 0 decimal.
    MILLIMETRES = 2
    DECIMAL = 0
    ALIGN = { 'left' => 'TextAlignLeft', 'center' => 'TextAlignCenter', 'right' => 'TextAlignRight' }.freeze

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

    # Every record of the add-on's entities, openings included; the
    # category that SketchUp keeps on an entity (from the menu or classify)
    # is part of its record.
    def records
      out = []
      model.layers.each { |l| r = record_of(l); out << r if r }
      model.entities.each do |e|
        r = record_of(e)
        next unless r
        cat = e.get_attribute(DICT, 'category')
        r['category'] = cat if cat.is_a?(String)
        out << r
        openings_of(e).each { |o| out << o }
      end
      out
    end

    def update_record(id, rec)
      tag(entity(id), rec)
    end

    # --- levels and tags ------------------------------------------------------

    def add_level(name, rec)
      layer = model.layers.add(name)
      layer.set_attribute(DICT, 'record', JSON.generate(rec))
      layer
    end

    # A tag with its colour and line style; an existing one keeps its
    # record and takes the new look. Gives whether it was made.
    def add_layer(name, rgb, style, rec)
      layers = model.layers
      layer = layers[name]
      created = layer.nil?
      layer ||= layers.add(name)
      layer.set_attribute(DICT, 'record', JSON.generate(rec)) unless record_of(layer)
      layer.color = Sketchup::Color.new(*rgb) if rgb
      if style
        ls = model.line_styles[style]
        layer.line_style = ls if ls
      end
      created
    end

    def set_layer_color(id, rgb)
      entity(id).color = Sketchup::Color.new(*rgb)
    end

    # --- solids -----------------------------------------------------------------

    # A group of prisms (an outline pushed along a direction) and closed
    # faces.
    def add_solid(prisms, faces, rec, paint: nil, layer: nil)
      group = model.entities.add_group
      fill_solid(group.entities, prisms, faces, rec['kind'])
      look(group, layer, paint)
      tag(group, rec)
    end

    # Cuts a rectangle drawn on the wall's side (facing `outward`) through
    # its thickness.
    def cut_opening(wall_id, rect, depth, outward, rec)
      wall = entity(wall_id)
      cut(wall.entities, rect, depth, outward)
      wall.set_attribute(DICT, 'openings', JSON.generate(openings_of(wall) + [rec]))
    end

    def set_openings(wall_id, list)
      entity(wall_id).set_attribute(DICT, 'openings', JSON.generate(list))
    end

    # The wall drawn again inside its own group (same tag, material and
    # place), with the given openings cut.
    def rebuild_wall(wall_id, prisms, cuts, depth, outward, openings, rec)
      wall = entity(wall_id)
      ents = wall.entities
      ents.erase_entities(ents.to_a)
      # The record has the wall where it stands now: drawn there afresh.
      wall.transformation = Geom::Transformation.new
      fill_solid(ents, prisms, [], 'wall')
      cuts.each { |rect| cut(ents, rect, depth, outward) }
      wall.set_attribute(DICT, 'openings', JSON.generate(openings))
      tag(wall, rec)
    end

    # --- drawing -------------------------------------------------------------------

    # A face at its outline (a room's floor, a hatch, a site).
    def add_fill(outline, rec, layer: nil, paint: nil)
      group = model.entities.add_group
      face = group.entities.add_face(outline.map { |p| Geom::Point3d.new(*p) })
      raise Protocol::Failure.new('geometry_failed', "SketchUp could not draw the #{rec['kind']}") unless face
      face.reverse! if face.normal.z < 0
      look(group, layer, paint)
      tag(group, rec)
    end

    # Edges through each list of points.
    def add_lines(strokes, rec, layer: nil, paint: nil)
      group = model.entities.add_group
      strokes.each { |pts| group.entities.add_curve(pts.map { |p| Geom::Point3d.new(*p) }) }
      look(group, layer, paint)
      tag(group, rec)
    end

    def add_circle(center, radius, rec, layer: nil, paint: nil)
      group = model.entities.add_group
      group.entities.add_circle(Geom::Point3d.new(*center), Geom::Vector3d.new(0, 0, 1), radius, 48)
      look(group, layer, paint)
      tag(group, rec)
    end

    # Letters as faces, drawn at the origin and put in place by the group's
    # transformation (turned about the insertion point).
    def add_words(text, align, height, origin, degrees, rec, layer: nil, paint: nil)
      group = model.entities.add_group
      done = group.entities.add_3d_text(text, Object.const_get(ALIGN.fetch(align)), 'Arial', false, false, height,
                                        0.0, 0.0, true, 0.0)
      raise Protocol::Failure.new('geometry_failed', 'SketchUp could not draw the text') unless done
      t = Geom::Transformation.translation(Geom::Vector3d.new(*origin)) *
          Geom::Transformation.rotation(Geom::Point3d.new(0, 0, 0), Geom::Vector3d.new(0, 0, 1), degrees * Math::PI / 180)
      group.transform!(t)
      look(group, layer, paint)
      tag(group, rec)
    end

    def add_dimension(from, to, offset, text, rec)
      dim = model.entities.add_dimension_linear(Geom::Point3d.new(*from), Geom::Point3d.new(*to),
                                                       Geom::Vector3d.new(*offset))
      raise Protocol::Failure.new('geometry_failed', 'SketchUp could not draw the dimension') unless dim
      dim.text = text if text
      tag(dim, rec)
    end

    # --- components ------------------------------------------------------------------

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
      inst = model.entities.add_instance(d, t)
      inst.name = rec['name'].to_s
      tag(inst, rec)
    end

    # --- painting, tags, categories ----------------------------------------------------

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

    # The whole entity in one material (its faces without their own show it).
    def set_paint(id, paint)
      entity(id).material = material(paint)
    end

    def set_layer(id, layer)
      look(entity(id), layer, nil)
    end

    def set_category(id, category)
      entity(id).set_attribute(DICT, 'category', category)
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

    # --- moving, copying, erasing -----------------------------------------------------

    # m: 16 numbers, column by column, lengths in inches.
    def transform(id, m)
      e = entity(id)
      raise Protocol::Failure.new('conflict', "#{id} cannot be moved in SketchUp") unless e.respond_to?(:transform!)
      e.transform!(Geom::Transformation.new(m))
    end

    # A copy of the entity moved by m, with the record rec; its openings
    # take their records from opening(old record).
    def copy(id, m, rec, opening)
      e = entity(id)
      twin = if e.is_a?(Sketchup::Group)
               e.copy
             elsif e.is_a?(Sketchup::ComponentInstance)
               t = model.entities.add_instance(e.definition, e.transformation)
               t.layer = e.layer if e.layer
               t.material = e.material if e.material
               t
             else
               raise Protocol::Failure.new('conflict', "#{id} cannot be copied in SketchUp")
             end
      twin.transform!(Geom::Transformation.new(m))
      list = openings_of(e).map { |o| opening.call(o) }
      twin.set_attribute(DICT, 'openings', JSON.generate(list)) unless list.empty?
      cat = e.get_attribute(DICT, 'category')
      twin.set_attribute(DICT, 'category', cat) if cat
      tag(twin, rec)
    end

    # Erases the entities and tags of these ids (a tag's entities go to
    # Layer0).
    def erase(ids)
      found = ids.map { |id| entity(id) }
      tags, elements = found.partition { |e| e.is_a?(Sketchup::Layer) }
      unless tags.empty? || model.layers.respond_to?(:remove)
        raise Protocol::Failure.new('conflict', 'this SketchUp cannot remove tags (SketchUp 2021 and later can)')
      end
      model.entities.erase_entities(elements) unless elements.empty?
      tags.each { |l| model.layers.remove(l) }
    end

    # --- what the take-off reads ---------------------------------------------------------

    def selected_ids
      model.selection.to_a.map { |e| id_of(e) }.compact
    end

    def hidden_ids
      model.entities.select { |e| e.respond_to?(:hidden?) && e.hidden? }.map { |e| id_of(e) }.compact
    end

    # Entities the person classified that the add-on did not draw, measured
    # by SketchUp: [{"id", "category", "name", "volume_in3", "area_in2"}].
    def classified_others
      model.entities.map do |e|
        cat = e.get_attribute(DICT, 'category')
        next nil unless cat.is_a?(String) && record_of(e).nil?
        out = { 'id' => id_of(e), 'category' => cat, 'name' => e.respond_to?(:name) ? e.name : nil }
        out['volume_in3'] = e.volume if e.respond_to?(:volume)
        faces = e.respond_to?(:entities) ? e.entities.grep(Sketchup::Face) : (e.is_a?(Sketchup::Face) ? [e] : [])
        out['area_in2'] = faces.sum(&:area) unless faces.empty?
        out
      end.compact
    end

    # --- presentation --------------------------------------------------------------------

    def units_to_millimetres
      units = model.options['UnitsOptions']
      units['LengthUnit'] = MILLIMETRES
      units['LengthFormat'] = DECIMAL
    end

    def locate(latitude, longitude, city, north)
      info = model.shadow_info
      info['Latitude'] = latitude
      info['Longitude'] = longitude
      info['City'] = city if city
      info['NorthAngle'] = north if north
    end

    def north(angle)
      model.shadow_info['NorthAngle'] = angle
    end

    def show_shadows
      model.shadow_info['DisplayShadows'] = true
    end

    def describe(title, description)
      model.name = title if title
      model.description = description if description
    end

    # A scene looking from eye at target (inches).
    def add_scene(name, eye, target)
      view = model.active_view
      view.camera = Sketchup::Camera.new(Geom::Point3d.new(*eye), Geom::Point3d.new(*target), Geom::Vector3d.new(0, 1, 0))
      page = model.pages[name]
      return page if page
      model.pages.add(name)
    end

    def purge
      model.definitions.purge_unused
      model.materials.purge_unused
      model.layers.purge_unused
    end

    def location
      info = model.shadow_info
      { latitude: info['Latitude'], longitude: info['Longitude'] }
    end

    # --- pictures -------------------------------------------------------------------------

    def scene_names
      model.pages.map(&:name)
    end

    # The PNG of one scene as SketchUp draws it (View#write_image), or nil;
    # the view's camera is put back afterwards.
    def picture(scene, width, height)
      view = model.active_view
      was = view.camera
      page = model.pages[scene]
      return nil unless page
      Dir.mktmpdir('ombix-scene-') do |dir|
        path = File.join(dir, 'scene.png')
        begin
          view.camera = page.camera
          ok = view.write_image(filename: path, width: width, height: height, antialias: true, transparent: false)
          return ok && File.file?(path) ? File.binread(path) : nil
        ensure
          view.camera = was
        end
      end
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

    def fill_solid(ents, prisms, faces, kind)
      prisms.each do |p|
        face = ents.add_face(p[:outline].map { |q| Geom::Point3d.new(*q) })
        raise Protocol::Failure.new('geometry_failed', "SketchUp could not draw the #{kind}") unless face
        face.reverse! if face.normal % Geom::Vector3d.new(*p[:dir]) < 0
        face.pushpull(p[:dist])
      end
      faces.each do |f|
        face = ents.add_face(f.map { |q| Geom::Point3d.new(*q) })
        raise Protocol::Failure.new('geometry_failed', "SketchUp could not draw the #{kind}") unless face
      end
    end

    # Push/Pull into the solid: the face turned to look out of it first.
    def cut(ents, rect, depth, outward)
      face = ents.add_face(rect.map { |p| Geom::Point3d.new(*p) })
      raise Protocol::Failure.new('geometry_failed', 'SketchUp could not cut the opening') unless face
      face.reverse! if face.normal % Geom::Vector3d.new(*outward) < 0
      face.pushpull(-depth)
    end

    # Puts the entity on the tag ([name, record for a new tag]) and in the
    # material.
    def look(e, layer, paint)
      if layer
        name, rec = layer
        tags = model.layers
        l = tags[name]
        unless l
          l = tags.add(name)
          l.set_attribute(DICT, 'record', JSON.generate(rec))
        end
        e.layer = l
      end
      e.material = material(paint) if paint
      e
    end

    def record_of(e)
      text = e.get_attribute(DICT, 'record')
      text.is_a?(String) ? JSON.parse(text) : nil
    rescue JSON::ParserError
      nil
    end

    def openings_of(e)
      list = e.get_attribute(DICT, 'openings')
      list.is_a?(String) ? JSON.parse(list) : []
    rescue JSON::ParserError
      []
    end

    def id_of(e)
      r = record_of(e)
      return r['id'] if r
      e.respond_to?(:persistent_id) ? "su-#{e.persistent_id}" : nil
    end

    def tag(e, rec)
      e.set_attribute(DICT, 'record', JSON.generate(rec))
      e
    end

    def entity(id)
      found = model.entities.find { |e| (r = record_of(e)) && r['id'] == id } ||
              model.layers.find { |l| (r = record_of(l)) && r['id'] == id }
      found ||= model.entities.find { |e| e.respond_to?(:persistent_id) && "su-#{e.persistent_id}" == id }
      raise Protocol::Failure.new('not_found', "no entity #{id} in this model") unless found
      found
    end
  end
end
