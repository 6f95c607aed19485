# The tools, between the protocol and SketchUp: millimetres (z up) become
# SketchUp's inches, outlines and transformations; every entity the add-on
# makes carries a record (its id, kind, level, tag, bounds and quantities in
# millimetres) so that lists, summaries, queries, the take-off and later
# calls find it again. Only the adapter (`cad`) touches SketchUp; every
# changing tool runs in one undo operation of it, which any error aborts.
require 'fileutils'
require 'securerandom'
require 'ombix_arvel/protocol'
require 'ombix_arvel/models'
require 'ombix_arvel/materials'
require 'ombix_arvel/structure'
require 'ombix_arvel/drafting'
require 'ombix_arvel/takeoff'
require 'ombix_arvel/presentation'
require 'ombix_arvel/render'

module OmbixArvel
  class Ops
    MM_PER_INCH = 25.4
    # The tools that only read the model (or, for export and render, write
    # files); every other tool is one undo step.
    READING = %w[list_entities get_geometry_summary undo export query_drawing takeoff render_scenes].freeze
    EXPORTS = %w[skp dwg dxf ifc stl pdf].freeze
    LIMIT = 10_000_000.0
    # Linetype names as the drafting programs give them, to SketchUp's own
    # line styles.
    LINE_STYLES = { 'continuous' => 'Solid Basic', 'dashed' => 'Dash', 'hidden' => 'Short Dash', 'dot' => 'Dot',
                    'dotted' => 'Dot', 'dashdot' => 'Dash Dot', 'center' => 'Dash Dot', 'phantom' => 'Dash Dot Dot',
                    'divide' => 'Dash Dot Dot' }.freeze
    # What modify_entities can move: the elements that are groups or
    # components; dimensions (tied to the points they measure) can take a
    # tag and a colour only.
    MOVABLE = %w[wall room roof stair slab component column beam footing polyline circle text hatch site symbol].freeze
    TAGGABLE = (MOVABLE + %w[dimension]).freeze

    attr_reader :undo_steps

    # cad: the adapter; bridge: a callable giving the current bridge.json
    # (a Hash); home: the user's home folder.
    def initialize(cad:, bridge: -> { {} }, home: Dir.home)
      @cad = cad
      @bridge = bridge
      @home = home
      @undo_steps = 0
      @active_level = nil
    end

    # [result, summary] of one tool.
    def call(tool, args)
      if READING.include?(tool)
        result = send(tool, args)
      else
        result = @cad.operation("Ombix: #{tool.tr('_', ' ')}") { send(tool, args) }
        @undo_steps += 1
      end
      [result, summary]
    end

    def summary
      recs = @cad.records
      out = { 'entityCount' => recs.length }
      b = bounds_of(recs)
      out['bounds'] = b if b
      out
    end

    # --- levels, walls, openings, rooms, dimensions --------------------------

    def create_level(a)
      id = new_id('level')
      rec = { 'id' => id, 'kind' => 'level', 'name' => a['name'], 'elevation' => a['elevation'].to_f,
              'height' => (a['height'] || 3000).to_f }
      @cad.add_level(a['name'], rec)
      @active_level = id
      { 'id' => id, 'name' => a['name'], 'elevation' => a['elevation'] }
    end

    def create_wall(a)
      level, base, s, e, len, = line_of(a, 'the wall starts and ends at the same point')
      height = a['height'].to_f
      t = a['thickness'].to_f
      shape = Structure.wall(s, e, base, height, t)
      id = new_id('wall')
      rec = element(id, 'wall', level, shape, 'length' => len, 'height' => height, 'thickness' => t,
                                              'area' => len * height, 'volume' => shape[:volume])
      rec.merge!('start' => s, 'end' => e, 'base' => base, 'height' => height, 'thickness' => t)
      draw(shape, rec)
      { 'id' => id, 'length' => len }
    end

    def add_opening(a)
      wall = find(a['wallId'], 'wall')
      width = a['width'].to_f
      height = a['height'].to_f
      sill = (a['sill'] || (a['type'] == 'window' ? 900 : 0)).to_f
      o = { 'offset' => a['offset'].to_f, 'width' => width, 'height' => height, 'sill' => sill }
      s = wall['start']
      e = wall['end']
      len = Math.hypot(e[0] - s[0], e[1] - s[1])
      raise Protocol::Failure.new('geometry_failed', 'the opening runs past the end of the wall') if o['offset'] + width > len
      raise Protocol::Failure.new('geometry_failed', 'the opening is taller than the wall') if sill + height > wall['height']
      id = new_id('opening')
      rec = { 'id' => id, 'kind' => 'opening', 'type' => a['type'], 'wallId' => wall['id'], 'levelId' => wall['levelId'],
              'q' => { 'width' => width, 'height' => height, 'area' => width * height } }.merge(o)
      @cad.cut_opening(wall['id'], opening_rect(wall, o), in_units(wall['thickness']), outward(wall), rec)
      # The wall's faces and volume lose what the opening takes.
      q = wall['q'].merge('area' => wall['q']['area'] - width * height,
                          'volume' => wall['q']['volume'] - width * height * wall['thickness'])
      @cad.update_record(wall['id'], strip(wall).merge('q' => q))
      { 'id' => id, 'wallId' => wall['id'] }
    end

    def create_room(a)
      level, base = level_of(a['levelId'])
      pts = plan(a['boundary'])
      area = Structure.plan_area(pts)
      raise Protocol::Failure.new('geometry_failed', 'the room outline encloses no area') if area.zero?
      id = new_id('room')
      rec = { 'id' => id, 'kind' => 'room', 'name' => a['name'], 'levelId' => level,
              'q' => { 'area' => area, 'perimeter' => Structure.perimeter(pts) }, 'bounds' => Drafting.plan_box(pts, base) }
      @cad.add_fill(inches(pts, base), rec)
      { 'id' => id, 'area' => area }
    end

    def add_dimension(a)
      level, base, s, e, value, n = line_of(a, 'the dimension measures nothing')
      off = (a['offset'] || 300).to_f
      id = new_id('dimension')
      rec = { 'id' => id, 'kind' => 'dimension', 'levelId' => level,
              'bounds' => Drafting.plan_box([s, e, add(s, n, off), add(e, n, off)], base) }
      @cad.add_dimension(inches([s], base)[0], inches([e], base)[0], [n[0] * in_units(off), n[1] * in_units(off), 0],
                         a['text'], rec)
      { 'id' => id, 'value' => value }
    end

    # --- roofs, stairs, slabs, columns, beams, footings ----------------------

    def create_roof(a)
      level, = level_of(a['levelId'])
      pts = plan(a['outline'])
      t = (a['thickness'] || 200).to_f
      shape = Structure.roof(a['type'], pts, a['base'].to_f, a['pitch'].to_f, t, a['ridge'])
      id = new_id('roof')
      rec = element(id, 'roof', level, shape, 'planArea' => Structure.plan_area(pts), 'area' => shape[:top_area],
                                              'thickness' => t, 'volume' => shape[:volume])
      rec['type'] = a['type']
      draw(shape, rec)
      { 'id' => id }
    end

    def create_stair(a)
      level, = level_of(a['levelId'])
      shape = Structure.stair(a['type'], xy(a['origin']), a['base'].to_f, a['direction'].to_f, a['turn'] || 'left',
                              a['width'].to_f, a['rise'].to_f, a['risers'].to_i, a['going'].to_f)
      id = new_id('stair')
      rec = element(id, 'stair', level, shape, 'risers' => a['risers'].to_i, 'riserHeight' => shape[:riser],
                                               'rise' => a['rise'].to_f, 'going' => a['going'].to_f,
                                               'width' => a['width'].to_f, 'run' => shape[:run], 'volume' => shape[:volume])
      rec['type'] = a['type']
      draw(shape, rec)
      { 'id' => id }
    end

    def create_slab(a)
      level, = level_of(a['levelId'])
      pts = plan(a['boundary'])
      area = Structure.plan_area(pts)
      raise Protocol::Failure.new('geometry_failed', 'the slab outline encloses no area') if area.zero?
      t = a['thickness'].to_f
      railing = a['railing'] && { edges: a['railing']['edges'].map(&:to_i), height: (a['railing']['height'] || 1000).to_f }
      shape = Structure.slab(pts, a['top'].to_f, t, railing)
      id = new_id('slab')
      q = { 'area' => area, 'perimeter' => Structure.perimeter(pts), 'thickness' => t, 'volume' => area * t }
      q['railingLength'] = shape[:rail_length] if railing
      rec = element(id, 'slab', level, shape, q)
      rec['type'] = a['kind']
      draw(shape, rec)
      { 'id' => id, 'area' => area }
    end

    def create_column(a)
      level, base, lrec = level_of(a['levelId'])
      height = (a['height'] || (lrec ? lrec['height'] : 3000)).to_f
      z = a.key?('base') ? a['base'].to_f : base
      w = a['width'].to_f
      d = a['depth'].to_f
      shape = Structure.column(xy(a['position']), w, d, z, height, a['rotation'].to_f)
      member('column', level, shape, a, 'width' => w, 'depth' => d, 'height' => height, 'volume' => shape[:volume])
    end

    def create_beam(a)
      level, base, s, e, len, = line_of(a, 'the beam starts and ends at the same point')
      lrec = level && find(level, 'level')
      top = a.key?('top') ? a['top'].to_f : base + (lrec ? lrec['height'] : 3000).to_f
      w = a['width'].to_f
      d = a['depth'].to_f
      shape = Structure.beam(s, e, w, d, top)
      member('beam', level, shape, a, 'length' => len, 'width' => w, 'depth' => d, 'volume' => shape[:volume])
    end

    def create_footing(a)
      level, base = level_of(a['levelId'])
      pts = plan(a['boundary'])
      top = a.key?('top') ? a['top'].to_f : base
      d = a['depth'].to_f
      area = Structure.plan_area(pts)
      member('footing', level, Structure.footing(pts, top, d), a, 'area' => area, 'depth' => d, 'volume' => area * d)
    end

    # --- tags and drawing -----------------------------------------------------

    def create_layer(a)
      style = a['linetype'] && (LINE_STYLES[a['linetype'].downcase.delete(' _-')] || 'Solid Basic')
      created = @cad.add_layer(a['name'], a['color'] && Materials.rgb(a['color']), style,
                               'id' => new_id('layer'), 'kind' => 'layer', 'name' => a['name'])
      { 'name' => a['name'], 'created' => created }
    end

    def draw_polyline(a)
      level, base = level_of(a['levelId'])
      pts = Drafting.polyline_points(plan(a['points']), a['closed'] == true, a['bulges'])
      id = new_id('polyline')
      rec = drawing(id, 'polyline', level, a, Drafting.plan_box(pts, base))
      rec['closed'] = a['closed'] == true
      rec['length'] = Drafting.length(pts)
      rec['width'] = a['width'].to_f if a['width']
      @cad.add_lines([inches(pts, base)], rec, **look(a))
      { 'id' => id }
    end

    def draw_circle(a)
      level, base = level_of(a['levelId'])
      c = xy(a['center'])
      r = a['radius'].to_f
      id = new_id('circle')
      rec = drawing(id, 'circle', level, a, Drafting.plan_box([[c[0] - r, c[1] - r], [c[0] + r, c[1] + r]], base))
      rec['radius'] = r
      @cad.add_circle(inches([c], base)[0], in_units(r), rec, **look(a))
      { 'id' => id }
    end

    def add_text(a)
      level, base = level_of(a['levelId'])
      pos = xy(a['position'])
      h = (a['height'] || 250).to_f
      deg = (a['rotation'] || 0).to_f
      align = a['align'] || 'left'
      id = new_id('text')
      rec = drawing(id, 'text', level, a, Drafting.text_box(pos, a['text'], h, deg, align, base))
      rec['text'] = a['text']
      @cad.add_words(a['text'], align, in_units(h), inches([pos], base)[0], deg, rec, **look(a))
      { 'id' => id }
    end

    # SketchUp fills faces with materials, not hatch patterns: a hatch is a
    # face in its colour, its pattern kept in the record.
    def add_hatch(a)
      level, base = level_of(a['levelId'])
      pts = plan(a['boundary'])
      id = new_id('hatch')
      rec = drawing(id, 'hatch', level, a, Drafting.plan_box(pts, base))
      rec.merge!('pattern' => a['pattern'], 'scale' => (a['scale'] || 1).to_f, 'angle' => (a['angle'] || 0).to_f,
                 'q' => { 'area' => Structure.plan_area(pts) })
      look = look(a)
      look[:paint] ||= paint_of('id' => "hatch_#{a['pattern'].downcase.gsub(/[^a-z0-9_]/, '_')}", 'color' => '#808080')
      @cad.add_fill(inches(pts, base), rec, **look)
      { 'id' => id }
    end

    # --- reading the model ------------------------------------------------------

    def list_entities(a)
      recs = @cad.records
      recs = recs.select { |r| r['kind'] == a['kind'] } if a['kind']
      recs = recs.select { |r| r['levelId'] == a['levelId'] } if a['levelId']
      list = recs.map { |r| listed(r) }
      { 'entities' => list, 'total' => list.length }
    end

    def get_geometry_summary(_a)
      recs = @cad.records
      counts = Hash.new(0)
      recs.each { |r| counts[r['kind']] += 1 }
      out = { 'entityCount' => recs.length, 'counts' => counts }
      b = bounds_of(recs)
      out['bounds'] = b if b
      out
    end

    def query_drawing(a)
      found = Drafting.query(@cad.records, a['kind'], a['layer'], a['within'])
      limit = (a['limit'] || 100).to_i
      { 'entities' => found.first(limit).map { |r| listed(r) }, 'total' => found.length, 'truncated' => found.length > limit }
    end

    def takeoff(a)
      recs = @cad.records
      others = @cad.classified_others
      if a['scope'] == 'selection'
        chosen = @cad.selected_ids
        recs = recs.select { |r| chosen.include?(r['id']) || (r['kind'] == 'opening' && chosen.include?(r['wallId'])) }
        others = others.select { |o| chosen.include?(o['id']) }
      end
      unless a['includeHidden'] == true
        hidden = @cad.hidden_ids
        recs = recs.reject { |r| hidden.include?(r['id']) || (r['kind'] == 'opening' && hidden.include?(r['wallId'])) }
        others = others.reject { |o| hidden.include?(o['id']) }
      end
      others = others.map do |o|
        q = { 'count' => 1 }
        q['volume'] = o['volume_in3'] * MM_PER_INCH**3 if o['volume_in3'] && o['volume_in3'] > 0
        q['area'] = o['area_in2'] * MM_PER_INCH**2 if o['area_in2']
        item = { 'id' => o['id'], 'kind' => o['category'], 'quantities' => q }
        item['name'] = o['name'] if o['name'].is_a?(String) && !o['name'].empty?
        item
      end
      Takeoff.page(Takeoff.items(recs, others), (a['offset'] || 0).to_i, (a['limit'] || 200).to_i)
    end

    # Undoes the add-on's own operations only, newest first.
    def undo(a)
      steps = [(a['steps'] || 1).to_i, @undo_steps].min
      steps.times { @cad.undo }
      @undo_steps -= steps
      { 'undone' => steps }
    end

    def export(a)
      format = a['format']
      raise Protocol::Failure.new('invalid_args', "format: SketchUp cannot export #{format}") unless EXPORTS.include?(format)
      dir = export_dir
      FileUtils.mkdir_p(dir)
      path = File.join(dir, "#{a['filename'] || 'model'}.#{format}")
      raise Protocol::Failure.new('internal', "SketchUp could not export #{format}") unless @cad.export(path, format) && File.file?(path)
      { 'format' => format, 'path' => path, 'bytes' => File.size(path) }
    end

    # Where exports go: bridge.json's "exportDir" ("" counts as absent), else
    # Documents/Ombix App/exports in the home folder.
    def export_dir
      dir = @bridge.call['exportDir']
      return dir if dir.is_a?(String) && !dir.empty?
      File.join(@home, 'Documents', 'Ombix App', 'exports')
    end

    # --- changes and deletes -------------------------------------------------

    def modify_entities(a)
      recs = a['ids'].map { |id| find(id, nil) }
      case a['action']
      when 'set_layer'
        recs.each do |r|
          unmovable(r, 'go on a tag', TAGGABLE)
          @cad.set_layer(r['id'], [a['layer'], { 'id' => new_id('layer'), 'kind' => 'layer', 'name' => a['layer'] }])
          @cad.update_record(r['id'], strip(r).merge('layer' => a['layer']))
        end
        return { 'ids' => a['ids'], 'count' => recs.length }
      when 'set_color'
        paint = paint_of('id' => "color_#{a['color'][1..-1].downcase}", 'color' => a['color'])
        recs.each do |r|
          if %w[layer level].include?(r['kind'])
            @cad.set_layer_color(r['id'], Materials.rgb(a['color']))
          else
            unmovable(r, 'take a colour', TAGGABLE)
            @cad.set_paint(r['id'], paint)
          end
          @cad.update_record(r['id'], strip(r).merge('color' => a['color']))
        end
        return { 'ids' => a['ids'], 'count' => recs.length }
      end
      recs.each { |r| unmovable(r, 'be moved') }
      m = Drafting.matrix(a)
      sk = Drafting.in_units(m, 1 / MM_PER_INCH)
      ids = recs.map do |r|
        if a['action'] == 'copy'
          twin = moved(r, m).merge('id' => new_id(r['kind']))
          @cad.copy(r['id'], sk, twin, ->(o) { moved(o, m).merge('id' => new_id('opening'), 'wallId' => twin['id']) })
          twin['id']
        else
          @cad.transform(r['id'], sk)
          @cad.update_record(r['id'], moved(strip(r), m))
          f = Drafting.factor(m)
          if r['kind'] == 'wall' && f != 1.0
            list = wall_openings(r).map { |o| scaled_opening(o, f) }
            @cad.set_openings(r['id'], list) unless list.empty?
          end
          r['id']
        end
      end
      { 'ids' => ids, 'count' => ids.length }
    end

    def delete_entities(a)
      recs = a['ids'].map { |id| find(id, nil) }
      # An opening goes by drawing its wall again without it.
      recs.select { |r| r['kind'] == 'opening' }.group_by { |r| r['wallId'] }.each do |wall_id, gone|
        next if recs.any? { |r| r['id'] == wall_id }
        wall = find(wall_id, 'wall')
        keep = wall_openings(wall).reject { |o| gone.any? { |g| g['id'] == o['id'] } }
        rebuild_wall(wall, keep)
      end
      @cad.erase(recs.reject { |r| r['kind'] == 'opening' }.map { |r| r['id'] })
      # The elements of a deleted tag are on Layer0 now.
      tags = recs.select { |r| %w[layer level].include?(r['kind']) }.map { |r| r['name'] }
      unless tags.empty?
        @cad.records.each do |r|
          @cad.update_record(r['id'], strip(r).reject { |k, _| k == 'layer' }) if tags.include?(r['layer']) && r['kind'] != 'opening'
        end
      end
      @active_level = nil if recs.any? { |r| r['id'] == @active_level }
      { 'deleted' => recs.length }
    end

    def classify(a)
      recs = a['ids'].map { |id| find(id, nil) }
      recs.each do |r|
        if r['kind'] == 'opening'
          rec = r.merge('category' => a['category'])
          rec['props'] = a['props'] if a['props']
          wall = find(r['wallId'], 'wall')
          @cad.set_openings(wall['id'], wall_openings(wall).map { |o| o['id'] == r['id'] ? rec : o })
        else
          rec = strip(r)
          rec['props'] = a['props'] if a['props']
          @cad.update_record(r['id'], rec)
          @cad.set_category(r['id'], a['category'])
        end
      end
      { 'classified' => recs.length }
    end

    # --- components and materials ------------------------------------------------

    def place_component(a)
      level, base = level_of(a['levelId'])
      name = a['definition']
      info = @cad.definition_info(name)
      unless info
        lib = a['model'] ? Models.lookup(@bridge.call['models'], a['model']['id'], 'sketchup', a['model']['sha256']) : nil
        if lib && @cad.load_definition(name, lib[:path], lib[:size_m])
          info = { library: true, size_m: lib[:size_m] }
        else
          build_parts(name, a)
          info = { library: false }
        end
      end
      scale = [1.0, 1.0, 1.0]
      if info[:library] && info[:size_m]
        size = a['size'].values_at('x', 'y', 'z')
        scale = (0..2).map { |i| size[i].to_f / (info[:size_m][i] * 1000) }
      end
      id = new_id('component')
      bounds = component_bounds(a, base)
      rec = { 'id' => id, 'kind' => 'component', 'name' => a['name'] || a['piece'], 'levelId' => level,
              'definition' => name, 'category' => a['category'], 'bounds' => bounds,
              'q' => { 'width' => a['size']['x'].to_f, 'depth' => a['size']['y'].to_f, 'height' => a['size']['z'].to_f } }
      origin = [a['position']['x'], a['position']['y'], base + a['base'].to_f].map { |c| in_units(c) }
      @cad.place(name, origin, a['rotation'].to_f, scale, rec)
      { 'id' => id, 'definition' => name }
    end

    def apply_material(a)
      found = a['ids'].map { |id| find(id, nil) }
      found.each { |r| unmovable(r, 'be painted') }
      paint = paint_of(a['material'])
      found.each { |r| @cad.paint(r['id'], paint, a['faces'] || 'all') }
      { 'applied' => found.length }
    end

    def finish_model(a)
      Presentation.new(self, @cad).run(a)
    end

    def render_scenes(a)
      Render.run(@cad, a)
    end

    # --- shared with the presentation ------------------------------------------

    def records
      @cad.records
    end

    def level_records
      @cad.records.select { |r| r['kind'] == 'level' }
    end

    def room_on(a)
      create_room(a)
    end

    def bounds_of(recs)
      boxes = recs.map { |r| r['bounds'] }.select { |b| b.is_a?(Hash) }
      return nil if boxes.empty?
      pick = lambda do |side, f|
        %w[x y z].map { |k| [k, boxes.map { |b| b[side][k].to_f }.send(f).clamp(-LIMIT, LIMIT)] }.to_h
      end
      { 'min' => pick.call('min', :min), 'max' => pick.call('max', :max) }
    end

    def in_units(mm)
      mm.to_f / MM_PER_INCH
    end

    def inches(pts, z)
      pts.map { |p| [in_units(p[0]), in_units(p[1]), in_units(p.length > 2 ? p[2] : z)] }
    end

    def paint_of(m)
      p = Materials.resolve(Materials.read_index(@bridge.call['materials']), m)
      p[:texture_in] = p[:texture_mm].map { |v| in_units(v.to_f) } if p[:texture_mm]
      p
    end

    def new_id(kind)
      "#{kind}-#{SecureRandom.hex(6)}"
    end

    private

    # The record of a solid element, its bounds and quantities from its shape.
    def element(id, kind, level, shape, q)
      { 'id' => id, 'kind' => kind, 'levelId' => level, 'bounds' => shape[:bounds], 'q' => q }
    end

    # A structural member: drawn, named and in its material as the call says.
    def member(kind, level, shape, a, q)
      id = new_id(kind)
      rec = element(id, kind, level, shape, q)
      rec['name'] = a['name'] if a['name']
      draw(shape, rec, paint: a['material'] && paint_of('id' => a['material']))
      { 'id' => id }
    end

    def drawing(id, kind, level, a, bounds)
      rec = { 'id' => id, 'kind' => kind, 'levelId' => level, 'bounds' => bounds }
      rec['layer'] = a['layer'] if a['layer']
      rec['color'] = a['color'] if a['color']
      rec
    end

    # The tag and colour a drawing call asks for, as the adapter takes them.
    def look(a)
      out = {}
      out[:layer] = [a['layer'], { 'id' => new_id('layer'), 'kind' => 'layer', 'name' => a['layer'] }] if a['layer']
      out[:paint] = paint_of('id' => "color_#{a['color'][1..-1].downcase}", 'color' => a['color']) if a['color']
      out
    end

    def draw(shape, rec, paint: nil)
      prisms = shape[:prisms].to_a.map do |p|
        { outline: inches(p[:outline], 0), dir: p[:dir], dist: in_units(p[:dist]) }
      end
      faces = shape[:faces].to_a.map { |f| inches(f, 0) }
      @cad.add_solid(prisms, faces, rec, paint: paint)
    end

    def listed(r)
      e = { 'id' => r['id'], 'kind' => r['kind'] }
      e['name'] = r['name'] if r['name'].is_a?(String)
      e['levelId'] = r['levelId'] if r['levelId'].is_a?(String)
      e['layer'] = r['layer'] if r['layer'].is_a?(String)
      e
    end

    # A record to store again (records as read carry the category that
    # SketchUp keeps on the entity, which stays the one that counts).
    def strip(r)
      r.dup
    end

    def unmovable(r, what, kinds = MOVABLE)
      return if kinds.include?(r['kind'])
      where = r['kind'] == 'opening' ? '; change its wall instead' : ''
      raise Protocol::Failure.new('conflict', "#{r['id']} is a #{r['kind']} and cannot #{what}#{where}")
    end

    # The record after the matrix m moved its element.
    def moved(r, m)
      out = r.dup
      out['bounds'] = Drafting.move_box(r['bounds'], m) if r['bounds'].is_a?(Hash)
      %w[start end].each do |k|
        next unless r[k].is_a?(Array)
        out[k] = Drafting.apply(m, [r[k][0], r[k][1], 0])[0, 2]
      end
      f = Drafting.factor(m)
      if f != 1.0
        out['q'] = Takeoff.scale(r['q'], f) if r['q'].is_a?(Hash)
        %w[height thickness].each { |k| out[k] = r[k] * f if r[k].is_a?(Numeric) }
      end
      if r['base'].is_a?(Numeric) && r['start'].is_a?(Array)
        out['base'] = Drafting.apply(m, [r['start'][0], r['start'][1], r['base']])[2]
      end
      out
    end

    def scaled_opening(o, f)
      out = o.merge('q' => Takeoff.scale(o['q'], f))
      %w[offset width height sill].each { |k| out[k] = o[k] * f }
      out
    end

    def wall_openings(wall)
      @cad.records.select { |r| r['kind'] == 'opening' && r['wallId'] == wall['id'] }.map { |o| strip(o) }
    end

    # The wall drawn again from its record with the given openings.
    def rebuild_wall(wall, openings)
      shape = Structure.wall(wall['start'], wall['end'], wall['base'], wall['height'], wall['thickness'])
      prisms = shape[:prisms].map { |p| { outline: inches(p[:outline], 0), dir: p[:dir], dist: in_units(p[:dist]) } }
      cuts = openings.map { |o| opening_rect(wall, o) }
      len = Math.hypot(wall['end'][0] - wall['start'][0], wall['end'][1] - wall['start'][1])
      taken = openings.sum { |o| o['width'] * o['height'] }
      q = wall['q'].merge('area' => len * wall['height'] - taken, 'volume' => (len * wall['height'] - taken) * wall['thickness'])
      @cad.rebuild_wall(wall['id'], prisms, cuts, in_units(wall['thickness']), outward(wall), openings,
                        strip(wall).merge('q' => q))
    end

    # The side of the wall the openings are drawn on looks this way.
    def outward(wall)
      n = normal(wall['start'], wall['end'])
      [n[0], n[1], 0.0]
    end

    # The opening's rectangle on the wall's side, in SketchUp's units.
    def opening_rect(wall, o)
      s = wall['start']
      e = wall['end']
      len = Math.hypot(e[0] - s[0], e[1] - s[1])
      dir = [(e[0] - s[0]) / len, (e[1] - s[1]) / len]
      n = normal(s, e)
      t = wall['thickness'] / 2
      face = lambda do |along, up|
        p = add(add(s, dir, along), n, t)
        [p[0], p[1], wall['base'] + up]
      end
      off = o['offset']
      rect = [face.call(off, o['sill']), face.call(off + o['width'], o['sill']),
              face.call(off + o['width'], o['sill'] + o['height']), face.call(off, o['sill'] + o['height'])]
      rect.map { |p| p.map { |c| in_units(c) } }
    end

    def build_parts(name, a)
      mats = {}
      a['materials'].each { |m| mats[m['id']] = paint_of(m) }
      parts = a['parts'].map do |p|
        paint = mats[p['material']] || Materials.resolve(nil, 'id' => p['material'])
        if p['shape'] == 'box'
          { shape: 'box', min: xyz(p['min']), max: xyz(p['max']), paint: paint }
        else
          { shape: 'cylinder', center: xyz(p['center']), radius: in_units(p['radius']), height: in_units(p['height']),
            axis: p['axis'] || 'z', paint: paint }
        end
      end
      @cad.build_definition(name, parts)
    end

    def component_bounds(a, base)
      lo = [Float::INFINITY] * 3
      hi = [-Float::INFINITY] * 3
      a['parts'].each do |p|
        if p['shape'] == 'box'
          pmin = p['min'].values_at('x', 'y', 'z')
          pmax = p['max'].values_at('x', 'y', 'z')
        else
          c = p['center'].values_at('x', 'y', 'z')
          r = p['radius']
          h = p['height']
          ext = { 'x' => [h, r, r], 'y' => [r, h, r], 'z' => [r, r, h] }[p['axis'] || 'z']
          pmin = (0..2).map { |i| ext[i] == h ? c[i] : c[i] - r }
          pmax = (0..2).map { |i| ext[i] == h ? c[i] + h : c[i] + r }
        end
        3.times do |i|
          lo[i] = [lo[i], pmin[i]].min
          hi[i] = [hi[i], pmax[i]].max
        end
      end
      rot = a['rotation'].to_f * Math::PI / 180
      corners = [[lo[0], lo[1]], [hi[0], lo[1]], [hi[0], hi[1]], [lo[0], hi[1]]].map do |x, y|
        [a['position']['x'] + x * Math.cos(rot) - y * Math.sin(rot), a['position']['y'] + x * Math.sin(rot) + y * Math.cos(rot)]
      end
      z0 = base + a['base'].to_f
      b = Drafting.plan_box(corners, z0 + lo[2])
      b['max']['z'] = z0 + hi[2]
      b
    end

    def find(id, kind)
      rec = @cad.records.find { |r| r['id'] == id && (kind.nil? || r['kind'] == kind) }
      raise Protocol::Failure.new('not_found', "no #{kind || 'entity'} #{id} in this model") unless rec
      rec
    end

    # The level's id, elevation and record: the named one, else the active
    # one, else none at 0.
    def level_of(id)
      id ||= @active_level
      return [nil, 0.0, nil] unless id
      rec = @cad.records.find { |r| r['id'] == id && r['kind'] == 'level' }
      raise Protocol::Failure.new('not_found', "no level #{id} in this model") unless rec || id == @active_level
      return [nil, 0.0, nil] unless rec
      @active_level = id
      [id, rec['elevation'].to_f, rec]
    end

    # A line from "start" to "end" on its level: the level, its elevation,
    # both ends, the length and the plan normal; a line without length fails.
    def line_of(a, nothing)
      level, base = level_of(a['levelId'])
      s = xy(a['start'])
      e = xy(a['end'])
      len = Math.hypot(e[0] - s[0], e[1] - s[1])
      raise Protocol::Failure.new('geometry_failed', nothing) if len.zero?
      [level, base, s, e, len, normal(s, e)]
    end

    def xy(p)
      [p['x'].to_f, p['y'].to_f]
    end

    def plan(list)
      list.map { |p| xy(p) }
    end

    def xyz(p)
      [in_units(p['x']), in_units(p['y']), in_units(p['z'])]
    end

    def normal(s, e)
      len = Math.hypot(e[0] - s[0], e[1] - s[1])
      [-(e[1] - s[1]) / len, (e[0] - s[0]) / len]
    end

    def add(p, d, k)
      [p[0] + d[0] * k, p[1] + d[1] * k]
    end
  end
end
