# finish_model: the model made ready to show, step by step as the
# switches say (every step on unless switched off), each one done or
# skipped with the reason. Lengths in millimetres; the adapter does the
# SketchUp side of each step.
require 'ombix_arvel/structure'
require 'ombix_arvel/drafting'
require 'ombix_arvel/templates'

module OmbixArvel
  class Presentation
    STEPS = %w[layers units titleBlock geolocation lights site northArrow views purge properties sun].freeze
    SITE_COLOR = '#7fa35b'.freeze
    ARROW = 1500.0
    TITLE_HEIGHT = 500.0
    # How far above a level its plan scene looks down from.
    PLAN_EYE = 50_000.0

    def initialize(ops, cad)
      @ops = ops
      @cad = cad
    end

    def run(a)
      @a = a
      @done = []
      @skipped = []
      switches = a['switches'] || {}
      rooms
      STEPS.each do |step|
        if switches[step] == false
          @skipped << "#{step}: switched off"
        else
          send("step_#{step}")
        end
      end
      { 'done' => @done.first(100).map { |t| t[0, 300] }, 'skipped' => @skipped.first(100).map { |t| t[0, 300] } }
    end

    private

    def level_named(name)
      @ops.level_records.find { |l| l['name'] == name }
    end

    # Rooms with a plan box that the model does not hold yet, on the level
    # of the same name, their floors in the style's colours.
    def rooms
      style = Templates.style(@a['style'])
      levels = @a['levels'].map { |l| [l['id'], l] }.to_h
      have = @ops.records.select { |r| r['kind'] == 'room' }.map { |r| r['name'] }
      drawn = 0
      @a['rooms'].each do |room|
        next unless room['bbox'] && !have.include?(room['name'])
        lv = levels[room['level']]
        own = lv && level_named(lv['name'])
        z = lv ? lv['elevation'].to_f : 0.0
        b = room['bbox']
        pts = [[b['min']['x'], b['min']['y']], [b['max']['x'], b['min']['y']], [b['max']['x'], b['max']['y']],
               [b['min']['x'], b['max']['y']]].map { |p| p.map(&:to_f) }
        color = Templates.floor(style, room['type'])
        rec = { 'id' => @ops.new_id('room'), 'kind' => 'room', 'name' => room['name'], 'levelId' => own && own['id'],
                'q' => { 'area' => Structure.plan_area(pts), 'perimeter' => Structure.perimeter(pts) },
                'bounds' => Drafting.plan_box(pts, z) }
        rec['type'] = room['type'] if room['type']
        @cad.add_fill(@ops.inches(pts, z), rec, paint: @ops.paint_of('id' => "floor_#{style}_#{room['type'] || 'room'}", 'color' => color))
        drawn += 1
      end
      @done << "rooms: #{drawn} drawn in the #{style} palette" if drawn > 0
    end

    # Every element on a tag of its level and kind ("Ground floor walls"),
    # or of its kind alone when it has no level.
    def step_layers
      names = @ops.level_records.map { |l| [l['id'], l['name']] }.to_h
      tags = {}
      count = 0
      @ops.records.each do |r|
        next unless Ops::MOVABLE.include?(r['kind'])
        name = [names[r['levelId']], "#{r['kind']}s"].compact.join(' ')
        tags[name] ||= { 'id' => @ops.new_id('layer'), 'kind' => 'layer', 'name' => name }
        @cad.set_layer(r['id'], [name, tags[name]])
        @cad.update_record(r['id'], r.merge('layer' => name))
        count += 1
      end
      @done << "layers: #{count} elements on #{tags.length} tags by level and kind"
    end

    def step_units
      @cad.units_to_millimetres
      @done << 'units: millimetres, decimal'
    end

    def step_titleBlock
      title = @a['title']
      text = [title, @a['description']].compact.join("\n")
      return @skipped << 'titleBlock: no title or description given' if text.strip.empty?
      b = @ops.bounds_of(@ops.records)
      pos = b ? [b['min']['x'], b['min']['y'] - 3 * TITLE_HEIGHT] : [0.0, -3 * TITLE_HEIGHT]
      rec = { 'id' => @ops.new_id('text'), 'kind' => 'text', 'name' => 'title block', 'text' => text,
              'bounds' => Drafting.text_box(pos, text, TITLE_HEIGHT, 0, 'left', 0) }
      @cad.add_words(text, 'left', @ops.in_units(TITLE_HEIGHT), @ops.inches([pos], 0)[0], 0, rec)
      @done << 'titleBlock: title and description as text below the model'
    end

    def step_geolocation
      loc = @a['location']
      if loc
        @cad.locate(loc['latitude'], loc['longitude'], loc['address'], @a['northAngle'])
        @done << "geolocation: #{loc['latitude']}, #{loc['longitude']}#{@a['northAngle'] ? ", north #{@a['northAngle']}°" : ''}"
      elsif @a['northAngle']
        @cad.north(@a['northAngle'])
        @done << "geolocation: north #{@a['northAngle']}° (no location given)"
      else
        @skipped << 'geolocation: no location or north angle given'
      end
    end

    def step_lights
      @skipped << 'lights: SketchUp has no lights of its own'
    end

    def step_site
      plot = @a['plot']
      return @skipped << 'site: no plot given' unless plot
      pts = plot.map { |p| [p['x'].to_f, p['y'].to_f] }
      rec = { 'id' => @ops.new_id('site'), 'kind' => 'site', 'name' => 'site',
              'q' => { 'area' => Structure.plan_area(pts) }, 'bounds' => Drafting.plan_box(pts, 0.0) }
      @cad.add_fill(@ops.inches(pts, 0), rec, paint: @ops.paint_of('id' => 'site_grass', 'color' => SITE_COLOR))
      @done << 'site: the plot as a face'
    end

    # An arrow to true north (northAngle clockwise from +Y) beside the model.
    def step_northArrow
      b = @ops.bounds_of(@ops.records)
      c = b ? [b['max']['x'] + 2 * ARROW, b['max']['y'] + 2 * ARROW] : [0.0, 0.0]
      t = -(@a['northAngle'] || 0).to_f * Math::PI / 180
      local = [[0, ARROW], [-ARROW / 3, -ARROW / 2], [0, -ARROW / 4], [ARROW / 3, -ARROW / 2]]
      pts = local.map { |x, y| [c[0] + x * Math.cos(t) - y * Math.sin(t), c[1] + x * Math.sin(t) + y * Math.cos(t)] }
      rec = { 'id' => @ops.new_id('symbol'), 'kind' => 'symbol', 'name' => 'north arrow', 'bounds' => Drafting.plan_box(pts, 0.0) }
      @cad.add_fill(@ops.inches(pts, 0), rec)
      @done << 'northArrow: beside the model'
    end

    # A plan scene looking down on each level and one over the whole model.
    def step_views
      b = @ops.bounds_of(@ops.records) || { 'min' => { 'x' => 0, 'y' => 0, 'z' => 0 }, 'max' => { 'x' => 10_000, 'y' => 10_000, 'z' => 3000 } }
      cx = (b['min']['x'] + b['max']['x']) / 2.0
      cy = (b['min']['y'] + b['max']['y']) / 2.0
      names = []
      @a['levels'].each do |l|
        z = l['elevation'].to_f
        @cad.add_scene(l['name'], @ops.inches([[cx, cy, z + PLAN_EYE]], 0)[0], @ops.inches([[cx, cy, z]], 0)[0])
        names << l['name']
      end
      span = [b['max']['x'] - b['min']['x'], b['max']['y'] - b['min']['y'], 1000].max
      eye = [b['min']['x'] - span, b['min']['y'] - span, b['max']['z'] + span]
      @cad.add_scene('Overview', @ops.inches([eye], 0)[0], @ops.inches([[cx, cy, 0]], 0)[0])
      names << 'Overview'
      @done << "views: scenes #{names.join(', ')}"
    end

    def step_purge
      @cad.purge
      @done << 'purge: unused definitions, materials and tags removed'
    end

    def step_properties
      return @skipped << 'properties: no title or description given' unless @a['title'] || @a['description']
      @cad.describe(@a['title'], @a['description'])
      @done << "properties: the model's name and description"
    end

    def step_sun
      loc = @a['location']
      return @skipped << 'sun: no location given' unless loc
      @cad.show_shadows
      @done << 'sun: shadows on, from the sun at the location'
    end
  end
end
