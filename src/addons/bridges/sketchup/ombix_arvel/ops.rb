# The tools, between the protocol and SketchUp: millimetres (z up) become
# SketchUp's inches, outlines and transformations; every entity the add-on
# makes carries a record (its id, kind, level, bounds in millimetres) so that
# lists, summaries and later calls find it again. Only the adapter (`cad`)
# touches SketchUp; every changing tool runs in one undo operation of it.
require 'fileutils'
require 'securerandom'
require 'ombix_arvel/protocol'
require 'ombix_arvel/models'
require 'ombix_arvel/materials'

module OmbixArvel
  class Ops
    MM_PER_INCH = 25.4
    CHANGING = %w[create_level create_wall add_opening create_room add_dimension place_component apply_material].freeze
    EXPORTS = %w[skp dwg dxf ifc stl pdf].freeze
    LIMIT = 10_000_000.0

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
      if CHANGING.include?(tool)
        result = @cad.operation("Ombix: #{tool.tr('_', ' ')}") { send(tool, args) }
        @undo_steps += 1
      else
        result = send(tool, args)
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

    # --- the tools ----------------------------------------------------------

    def create_level(a)
      id = new_id('level')
      rec = { 'id' => id, 'kind' => 'level', 'name' => a['name'], 'elevation' => a['elevation'].to_f,
              'height' => (a['height'] || 3000).to_f }
      @cad.add_level(a['name'], rec)
      @active_level = id
      { 'id' => id, 'name' => a['name'], 'elevation' => a['elevation'] }
    end

    def create_wall(a)
      level, base, s, e, len, n = line_of(a, 'the wall starts and ends at the same point')
      t = a['thickness'].to_f / 2
      corners = [add(s, n, t), add(e, n, t), add(e, n, -t), add(s, n, -t)]
      height = a['height'].to_f
      id = new_id('wall')
      rec = { 'id' => id, 'kind' => 'wall', 'levelId' => level, 'start' => s, 'end' => e, 'base' => base,
              'height' => height, 'thickness' => a['thickness'].to_f,
              'bounds' => box(corners, base, base + height) }
      @cad.add_prism(inches(corners, base), in_units(height), rec)
      { 'id' => id, 'length' => len }
    end

    def add_opening(a)
      wall = find(a['wallId'], 'wall')
      s = wall['start']
      e = wall['end']
      len = Math.hypot(e[0] - s[0], e[1] - s[1])
      offset = a['offset'].to_f
      width = a['width'].to_f
      height = a['height'].to_f
      sill = (a['sill'] || (a['type'] == 'window' ? 900 : 0)).to_f
      raise Protocol::Failure.new('geometry_failed', 'the opening runs past the end of the wall') if offset + width > len
      raise Protocol::Failure.new('geometry_failed', 'the opening is taller than the wall') if sill + height > wall['height']
      dir = [(e[0] - s[0]) / len, (e[1] - s[1]) / len]
      n = normal(s, e)
      t = wall['thickness'] / 2
      face = lambda do |along, up|
        p = add(add(s, dir, along), n, t)
        [p[0], p[1], wall['base'] + up]
      end
      rect = [face.call(offset, sill), face.call(offset + width, sill), face.call(offset + width, sill + height),
              face.call(offset, sill + height)]
      id = new_id('opening')
      rec = { 'id' => id, 'kind' => 'opening', 'type' => a['type'], 'wallId' => wall['id'],
              'levelId' => wall['levelId'] }
      @cad.cut_opening(wall['id'], rect.map { |p| p.map { |c| in_units(c) } }, in_units(wall['thickness']), rec)
      { 'id' => id, 'wallId' => wall['id'] }
    end

    def create_room(a)
      level, base = level_of(a['levelId'])
      pts = a['boundary'].map { |p| [p['x'].to_f, p['y'].to_f] }
      area = polygon_area(pts)
      raise Protocol::Failure.new('geometry_failed', 'the room outline encloses no area') if area.zero?
      id = new_id('room')
      rec = { 'id' => id, 'kind' => 'room', 'name' => a['name'], 'levelId' => level, 'area' => area,
              'bounds' => box(pts, base, base) }
      @cad.add_prism(inches(pts, base), 0, rec)
      { 'id' => id, 'area' => area }
    end

    def add_dimension(a)
      level, base, s, e, value, n = line_of(a, 'the dimension measures nothing')
      off = (a['offset'] || 300).to_f
      id = new_id('dimension')
      rec = { 'id' => id, 'kind' => 'dimension', 'levelId' => level, 'bounds' => box([s, e, add(s, n, off)], base, base) }
      @cad.add_dimension(inches([s], base)[0], inches([e], base)[0], [n[0] * in_units(off), n[1] * in_units(off), 0],
                         a['text'], rec)
      { 'id' => id, 'value' => value }
    end

    def list_entities(a)
      recs = @cad.records
      recs = recs.select { |r| r['kind'] == a['kind'] } if a['kind']
      recs = recs.select { |r| r['levelId'] == a['levelId'] } if a['levelId']
      list = recs.map do |r|
        e = { 'id' => r['id'], 'kind' => r['kind'] }
        e['name'] = r['name'] if r['name'].is_a?(String)
        e['levelId'] = r['levelId'] if r['levelId'].is_a?(String)
        e
      end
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
      rec = { 'id' => id, 'kind' => 'component', 'name' => a['name'] || a['piece'], 'levelId' => level,
              'definition' => name, 'category' => a['category'],
              'bounds' => component_bounds(a, base) }
      origin = [a['position']['x'], a['position']['y'], base + a['base'].to_f].map { |c| in_units(c) }
      @cad.place(name, origin, a['rotation'].to_f, scale, rec)
      { 'id' => id, 'definition' => name }
    end

    def apply_material(a)
      found = a['ids'].map { |id| find(id, nil) }
      paint = Materials.resolve(Materials.read_index(@bridge.call['materials']), a['material'])
      paint[:texture_in] = paint[:texture_mm].map { |v| in_units(v.to_f) } if paint[:texture_mm]
      found.each { |r| @cad.paint(r['id'], paint, a['faces'] || 'all') }
      { 'applied' => found.length }
    end

    # --- the shapes ---------------------------------------------------------

    def build_parts(name, a)
      index = Materials.read_index(@bridge.call['materials'])
      mats = {}
      a['materials'].each do |m|
        p = Materials.resolve(index, m)
        p[:texture_in] = p[:texture_mm].map { |v| in_units(v.to_f) } if p[:texture_mm]
        mats[m['id']] = p
      end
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
      box(corners, z0 + lo[2], z0 + hi[2])
    end

    def find(id, kind)
      rec = @cad.records.find { |r| r['id'] == id && (kind.nil? || r['kind'] == kind) }
      raise Protocol::Failure.new('not_found', "no #{kind || 'entity'} #{id} in this model") unless rec
      rec
    end

    # The level's id and elevation: the named one, else the active one, else
    # none at 0.
    def level_of(id)
      id ||= @active_level
      return [nil, 0.0] unless id
      rec = @cad.records.find { |r| r['id'] == id && r['kind'] == 'level' }
      raise Protocol::Failure.new('not_found', "no level #{id} in this model") unless rec || id == @active_level
      return [nil, 0.0] unless rec
      @active_level = id
      [id, rec['elevation'].to_f]
    end

    # A line from "start" to "end" on its level: the level, its elevation,
    # both ends, the length and the plan normal; a line without length fails.
    def line_of(a, nothing)
      level, base = level_of(a['levelId'])
      s = [a['start']['x'].to_f, a['start']['y'].to_f]
      e = [a['end']['x'].to_f, a['end']['y'].to_f]
      len = Math.hypot(e[0] - s[0], e[1] - s[1])
      raise Protocol::Failure.new('geometry_failed', nothing) if len.zero?
      [level, base, s, e, len, normal(s, e)]
    end

    def in_units(mm)
      mm.to_f / MM_PER_INCH
    end

    def inches(pts, z)
      pts.map { |p| [in_units(p[0]), in_units(p[1]), in_units(z)] }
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

    def polygon_area(pts)
      sum = 0.0
      pts.each_with_index do |p, i|
        q = pts[(i + 1) % pts.length]
        sum += p[0] * q[1] - q[0] * p[1]
      end
      (sum / 2).abs
    end

    def box(pts, zlo, zhi)
      xs = pts.map { |p| p[0] }
      ys = pts.map { |p| p[1] }
      { 'min' => { 'x' => xs.min, 'y' => ys.min, 'z' => zlo }, 'max' => { 'x' => xs.max, 'y' => ys.max, 'z' => zhi } }
    end

    def bounds_of(recs)
      boxes = recs.map { |r| r['bounds'] }.select { |b| b.is_a?(Hash) }
      return nil if boxes.empty?
      pick = lambda do |side, f|
        %w[x y z].map { |k| [k, boxes.map { |b| b[side][k].to_f }.send(f).clamp(-LIMIT, LIMIT)] }.to_h
      end
      { 'min' => pick.call('min', :min), 'max' => pick.call('max', :max) }
    end

    def new_id(kind)
      "#{kind}-#{SecureRandom.hex(6)}"
    end
  end
end
