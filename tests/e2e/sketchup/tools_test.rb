# Every tool of the protocol on the stand-in model: the pure layer's shapes
# on their own, then each tool through the test relay and the running helper
# (so that every answer passes the helper's own answer validation), with
# the geometry the stand-in model holds afterwards measured in millimetres.
# Required by sketchup_test.rb.
require 'base64'

IN = 25.4
SQUARE = { 'x0' => 0, 'y0' => 0 }.freeze

def pts(*xy)
  xy.each_slice(2).map { |x, y| { 'x' => x, 'y' => y } }
end

# The stand-in's top-level entity that carries the record of this id.
def drawn(id)
  Sketchup.active_model.entities.find do |e|
    r = e.get_attribute('ombix', 'record')
    r && JSON.parse(r)['id'] == id
  end
end

def mm_box(e)
  b = e.bounds
  [b.min.to_a, b.max.to_a].map { |p| p.map { |v| (v * IN).round(6) } }
end

def mm3(e)
  e.volume * IN**3
end

class ShapesTest < Minitest::Test
  S = OmbixArvel::Structure
  D = OmbixArvel::Drafting

  def test_the_shapes_measure_what_they_draw
    wall = S.wall([0, 0], [5000, 0], 0, 3000, 200)
    assert_in_delta 3e9, wall[:volume], 1
    assert_equal({ 'x' => 5000.0, 'y' => 100.0, 'z' => 3000.0 }, wall[:bounds]['max'])

    rect = [[0, 0], [6000, 0], [6000, 4000], [0, 4000]]
    h = 2000 * Math.tan(Math::PI / 6)
    tv = 220 / Math.cos(Math::PI / 6)
    d = tv / Math.tan(Math::PI / 6)
    gable = S.roof('gable', rect, 6000, 30, 220, nil)
    assert_in_delta (2000 * h - 0.5 * (4000 - 2 * d) * (h - tv)) * 6000, gable[:volume], 1, 'a shell of the thickness'
    assert_in_delta 6000 + h, gable[:bounds]['max']['z'], 1e-6
    assert_in_delta 4000 / Math.cos(Math::PI / 6) * 6000, gable[:top_area], 1e-3
    hip = S.roof('hip', rect, 0, 30, 220, 'x')
    assert_in_delta 4000 * h / 6 * (2 * 6000 + 2000), hip[:volume], 1, 'the solid under four slopes'
    flat = S.roof('flat', [[0, 0], [3000, 0], [0, 3000]], 100, 0, 250, nil)
    assert_in_delta 4.5e6 * 250, flat[:volume], 1e-3
    shed = S.roof('shed', rect, 0, 10, 200, 'y')
    assert_in_delta 4000 * Math.tan(10 * Math::PI / 180) + 200 / Math.cos(10 * Math::PI / 180), shed[:bounds]['max']['z'], 1e-6

    # 16 risers of 175 mm: the flights' steps land on every multiple of 175.
    { 'straight' => 4480, 'l_shaped' => 8 * 280 + 1100, 'u_shaped' => 8 * 280 + 1100 }.each do |type, run|
      st = S.stair(type, [0, 0], 0, 0, 'left', 1100, 2800, 16, 280)
      zs = st[:prisms].flat_map { |p| p[:outline].map { |q| q[2].round(6) } }.uniq.sort
      assert_equal (0..16).map { |i| (i * 175.0).round(6) }, zs, type
      assert_equal 175.0, st[:riser]
      assert_in_delta run, st[:bounds]['max']['x'] - st[:bounds]['min']['x'], 1e-6, type
    end
  end

  def test_drawing_and_moving_in_plan
    half = D.polyline_points([[0, 0], [1000, 0]], false, [1])
    half.each { |p| assert_in_delta 500, Math.hypot(p[0] - 500, p[1]), 1e-6 }
    assert(half.all? { |p| p[1] <= 1e-9 }, 'a positive bulge turns anticlockwise, below the chord from left to right')
    assert_equal [[0, 0], [10, 0], [10, 10], [0, 0]], D.polyline_points([[0, 0], [10, 0], [10, 10]], true, nil)
    cases = [
      [{ 'action' => 'move', 'vector' => { 'x' => 10, 'y' => -5 } }, [1, 2, 3], [11, -3, 3]],
      [{ 'action' => 'rotate', 'base' => { 'x' => 1, 'y' => 1 }, 'angle' => 90 }, [2, 1, 0], [1, 2, 0]],
      [{ 'action' => 'scale', 'base' => { 'x' => 1, 'y' => 0 }, 'factor' => 2 }, [2, 1, 1], [3, 2, 2]],
      [{ 'action' => 'mirror', 'axis' => { 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 1, 'y' => 1 } } }, [3, 1, 5], [1, 3, 5]]
    ]
    cases.each do |args, from, to|
      got = D.apply(D.matrix(args), from)
      to.each_with_index { |v, i| assert_in_delta v, got[i], 1e-9, args['action'] }
    end
    box = { 'min' => { 'x' => 0, 'y' => 0, 'z' => 0 }, 'max' => { 'x' => 2, 'y' => 1, 'z' => 1 } }
    turned = D.move_box(box, D.matrix(cases[1][0]))
    assert_equal [[1.0, 0.0, 0.0], [2.0, 2.0, 1.0]], [turned['min'], turned['max']].map { |c| c.values.map { |v| v.round(9) } }
    assert_equal({ 'volume' => 8.0, 'area' => 4.0, 'length' => 2.0, 'count' => 1 },
                 OmbixArvel::Takeoff.scale({ 'volume' => 1.0, 'area' => 1.0, 'length' => 1.0, 'count' => 1 }, 2))
  end
end

# One helper and one add-on for the whole class; the stand-in model grows
# row by row.
class ToolTableTest < Minitest::Test
  include RelayCalls

  def setup
    StandIn.reset
    @home = Home.new
    @home.start_helper(@home.relay)
    assert @home.relay_online
    @main = OmbixArvel::Main.new(cad: OmbixArvel::Adapter.new, env: @home.env)
    @main.start
    assert StandIn.run_until(15) { @main.client.status == 'connected' }
    assert_equal true, @home.wait_for_apps("connected apps: sketchup\n")
    @n = 0
  end

  def teardown
    @main.client.disconnect if @main
    @home.close
  end

  def run_tool(tool, args, confirmed = false)
    @n += 1
    req = request("t-#{@n}", tool, args)
    req['confirmed'] = true if confirmed
    relay_call(req)['response']
  end

  def ok(tool, args, confirmed = false)
    res = run_tool(tool, args, confirmed)
    assert_equal true, res['ok'], "#{tool}: #{res.inspect}"
    res
  end

  def corpus_args(name, changes = {})
    corpus(name)['args'].merge(changes)
  end

  def test_every_tool_on_the_stand_in_model
    model = Sketchup.active_model
    level = ok('create_level', 'name' => 'Ground floor', 'elevation' => 0, 'height' => 3000)['result']['id']
    assert model.layers['Ground floor'], 'a level is a tag'
    upper = ok('create_level', 'name' => 'First floor', 'elevation' => 3000)['result']['id']

    wall = ok('create_wall', 'levelId' => level, 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 5000, 'y' => 0 },
                             'height' => 3000, 'thickness' => 200)['result']['id']
    g = drawn(wall)
    assert_in_delta 3e9, mm3(g), 1
    assert_equal [[0, -100, 0], [5000, 100, 3000]], mm_box(g)
    item = ok('takeoff', {})['result']['items'].find { |i| i['id'] == wall }
    assert_in_delta 15e6, item['quantities']['area'], 1e-3, '15 m²'
    assert_in_delta 3e9, item['quantities']['volume'], 1, '3 m³'

    door = ok('add_opening', 'wallId' => wall, 'type' => 'door', 'width' => 900, 'height' => 2100, 'offset' => 1000)['result']['id']
    assert_in_delta 3e9 - 900 * 2100 * 200, mm3(g), 1, 'the door went through the wall'

    room = ok('create_room', 'name' => 'Hall', 'boundary' => pts(0, 0, 4000, 0, 4000, 3000, 0, 3000))
    assert_equal 12e6, room['result']['area']
    assert_in_delta 12e6, drawn(room['result']['id']).entities.grep(Sketchup::Face).sum(&:area) * IN**2, 1e-3

    dim = ok('add_dimension', 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 3000, 'y' => 4000 })
    assert_equal 5000.0, dim['result']['value']
    assert_kind_of Sketchup::DimensionLinear, drawn(dim['result']['id'])

    slab = ok('create_slab', corpus_args('19_create_slab', 'levelId' => upper))
    assert_equal 24e6, slab['result']['area']
    assert_in_delta 24e6 * 180 + 10_000 * 50 * 1100, mm3(drawn(slab['result']['id'])), 1, 'the slab and its railing on two edges'
    assert_equal [[0, 0, 2820], [6000, 4000, 4100]], mm_box(drawn(slab['result']['id'])).map { |p| p.map(&:round) }

    roof = ok('create_roof', corpus_args('16_create_roof', 'levelId' => upper))['result']['id']
    shape = OmbixArvel::Structure.roof('gable', [[0, 0], [6000, 0], [6000, 4000], [0, 4000]], 6000, 30, 220, 'x')
    assert_in_delta shape[:volume], mm3(drawn(roof)), 1
    assert_in_delta 6000 + 2000 * Math.tan(Math::PI / 6), mm_box(drawn(roof))[1][2], 1e-6
    hip = ok('create_roof', corpus_args('16_create_roof', 'levelId' => upper, 'type' => 'hip'))['result']['id']
    assert_in_delta 4000 * 2000 * Math.tan(Math::PI / 6) / 6 * 14_000, mm3(drawn(hip)), 1

    stair = ok('create_stair', corpus_args('18_create_stair', 'levelId' => level))['result']['id']
    faces = drawn(stair).entities.grep(Sketchup::Face)
    zs = faces.flat_map { |f| f.points.map { |p| (p.z * IN).round(6) } }.uniq.sort
    assert_equal (0..16).map { |i| (i * 175.0).round(6) }, zs, 'every riser 2800 / 16 high'
    assert_equal 3, faces.count { |f| f.pushed != 0 }, 'two flights and a landing'

    col = ok('create_column', corpus_args('40_create_column', 'levelId' => level))['result']['id']
    assert_in_delta 300 * 300 * 3000, mm3(drawn(col)), 1
    assert_in_delta 3000 + 150 * Math.sqrt(2), mm_box(drawn(col))[1][0], 1e-6, 'turned by 45 degrees'
    beam = ok('create_beam', corpus_args('41_create_beam', 'levelId' => level))['result']['id']
    assert_equal [[0, -150, 2500], [6000, 150, 3000]], mm_box(drawn(beam))
    assert_equal 'ombix_concrete', drawn(beam).material.name
    footing = ok('create_footing', corpus_args('42_create_footing'))['result']['id']
    assert_equal [[-600, -600, -800], [600, 600, -300]], mm_box(drawn(footing))

    table = corpus_args('21_place_component', 'levelId' => level)
    table.delete('model')
    comp = ok('place_component', table)['result']
    assert_equal 'table 1800x900', drawn(comp['id']).definition.name

    painted = ok('apply_material', 'ids' => [wall], 'material' => { 'id' => 'white_plaster', 'color' => '#f4f1ea' }, 'faces' => 'sides')
    assert_equal 1, painted['result']['applied']
    sides, flat = drawn(wall).entities.grep(Sketchup::Face).partition { |f| f.normal.z.abs <= 0.5 }
    assert_operator sides.length, :>=, 4
    assert(sides.all? { |f| f.material && f.material.name == 'ombix_white_plaster' })
    assert(flat.none?(&:material), 'the top and bottom stay as they were')

    assert_equal({ 'name' => 'A-WALL-FULL', 'created' => true }, ok('create_layer', corpus_args('26_create_layer'))['result'])
    tag = model.layers['A-WALL-FULL']
    assert_equal [[255, 0, 0], 'Dash'], [tag.color.rgb, tag.line_style.name]
    assert_equal false, ok('create_layer', 'name' => 'A-WALL-FULL')['result']['created']

    line = ok('draw_polyline', corpus_args('27_draw_polyline', 'levelId' => level))['result']['id']
    edges = drawn(line).entities.grep(Sketchup::Edge)
    assert_equal 'A-ANNO', drawn(line).layer.name
    assert_in_delta 1000 + 1000 * (4 * Math.atan(0.5)) / 2 / Math.sin(2 * Math.atan(0.5)), edges.sum(&:length) * IN, 5, 'the bulge is an arc'
    closed = ok('draw_polyline', corpus_args('28_draw_polyline_closed'))['result']['id']
    assert_equal 4, drawn(closed).entities.grep(Sketchup::Edge).length
    circle = ok('draw_circle', corpus_args('29_draw_circle'))['result']['id']
    drawn(circle).entities.grep(Sketchup::Edge).each { |e| assert_in_delta 250, Math.hypot(e.start_point.x * IN - 500, e.start_point.y * IN - 500), 1e-6 }
    text = ok('add_text', corpus_args('30_add_text'))['result']['id']
    assert_equal 2, drawn(text).entities.grep(Sketchup::Face).length, 'two lines of letters'
    hatch = ok('add_hatch', corpus_args('31_add_hatch'))['result']['id']
    assert_in_delta 24e6, drawn(hatch).entities.grep(Sketchup::Face).first.area * IN**2, 1e-3

    q = ok('query_drawing', 'kind' => 'polyline', 'layer' => 'A-ANNO', 'within' => { 'min' => { 'x' => -100, 'y' => -100 }, 'max' => { 'x' => 2000, 'y' => 2000 } })['result']
    assert_equal [[line], 1, false], [q['entities'].map { |e| e['id'] }, q['total'], q['truncated']]
    assert_equal [2, true], ok('query_drawing', 'kind' => 'solid', 'limit' => 2)['result'].values_at('entities', 'truncated').then { |e, t| [e.length, t] }

    listed = ok('list_entities', 'kind' => 'wall')['result']
    assert_equal [wall], listed['entities'].map { |e| e['id'] }
    summary = ok('get_geometry_summary', {})['result']
    assert_equal 1, summary['counts']['stair']
    assert_equal summary['entityCount'], ok('list_entities', {})['result']['total']

    assert_equal 1, ok('classify', 'ids' => [col], 'category' => 'column', 'props' => { 'fireRating' => 'REI 60' })['result']['classified']
    take = ok('takeoff', 'limit' => 1000)['result']
    by_id = take['items'].map { |i| [i['id'], i] }.to_h
    assert_in_delta 15e6 - 900 * 2100, by_id[wall]['quantities']['area'], 1e-3, 'net of the door'
    assert_equal 'door', by_id[door]['kind']
    assert_equal 16, by_id[stair]['quantities']['risers']
    assert_equal 175.0, by_id[stair]['quantities']['riserHeight']
    refute by_id.key?(line), 'drawing is not a quantity'
    assert_equal take['total'], take['items'].length

    # What the person drew and classified is measured by SketchUp; the
    # selection and hidden entities narrow the take-off.
    box = model.entities.add_group
    box.entities.add_face([[0, 0, 0], [1000 / IN, 0, 0], [1000 / IN, 1000 / IN, 0], [0, 1000 / IN, 0]]).pushpull(1000 / IN)
    model.selection.items = [box, drawn(wall)]
    @main.classify('door')
    mine = ok('takeoff', 'scope' => 'selection')['result']
    assert_equal [wall, door, "su-#{box.persistent_id}"], mine['items'].map { |i| i['id'] }
    assert_equal %w[door door door], mine['items'].map { |i| i['kind'] }, 'the menu classified the wall as a door too'
    assert_in_delta 1e9, mine['items'][2]['quantities']['volume'], 1e-3
    assert_in_delta 6e6, mine['items'][2]['quantities']['area'], 1e-3
    drawn(wall).hidden = true
    assert_equal ["su-#{box.persistent_id}"], ok('takeoff', 'scope' => 'selection')['result']['items'].map { |i| i['id'] }
    assert_equal 3, ok('takeoff', 'scope' => 'selection', 'includeHidden' => true)['result']['total']
    drawn(wall).hidden = false
    page = ok('takeoff', 'offset' => 2, 'limit' => 3)['result']
    assert_equal [take['items'][2, 3].map { |i| i['id'] }, take['total'] + 1], [page['items'].map { |i| i['id'] }, page['total']]

  end

  def test_changes_deletes_undo_export_finishing_and_pictures
    model = Sketchup.active_model
    level = ok('create_level', 'name' => 'Ground floor', 'elevation' => 0)['result']['id']
    wall = ok('create_wall', 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 5000, 'y' => 0 }, 'height' => 3000,
                             'thickness' => 200)['result']['id']
    door = ok('add_opening', 'wallId' => wall, 'type' => 'door', 'width' => 900, 'height' => 2100, 'offset' => 1000)['result']['id']
    footing = ok('create_footing', corpus_args('42_create_footing'))['result']['id']

    # Moves, copies, turns and mirrors, measured on the model.
    before = mm_box(drawn(footing))
    ok('modify_entities', 'ids' => [footing], 'action' => 'move', 'vector' => { 'x' => 100, 'y' => -50, 'z' => 0 })
    assert_equal before.map { |p| [p[0] + 100, p[1] - 50, p[2]] }, mm_box(drawn(footing))
    copy = ok('modify_entities', 'ids' => [wall], 'action' => 'copy', 'vector' => { 'x' => 0, 'y' => 5000 })['result']['ids'].first
    refute_equal wall, copy
    assert_in_delta mm3(drawn(wall)), mm3(drawn(copy)), 1, 'the copy has the door too'
    assert_equal [[0, 4900, 0], [5000, 5100, 3000]], mm_box(drawn(copy))
    ok('modify_entities', 'ids' => [copy], 'action' => 'rotate', 'base' => { 'x' => 0, 'y' => 5000 }, 'angle' => 90)
    assert_equal [[-100, 5000, 0], [100, 10_000, 3000]], mm_box(drawn(copy))
    ok('modify_entities', 'ids' => [copy], 'action' => 'mirror', 'axis' => { 'start' => { 'x' => 1000, 'y' => 0 }, 'end' => { 'x' => 1000, 'y' => 1 } })
    assert_equal [[1900, 5000, 0], [2100, 10_000, 3000]], mm_box(drawn(copy))
    assert_equal 2, ok('modify_entities', 'ids' => [wall, copy], 'action' => 'scale', 'base' => { 'x' => 0, 'y' => 0 }, 'factor' => 2)['result']['count']
    assert_in_delta 8 * (3e9 - 900 * 2100 * 200), mm3(drawn(wall)), 10
    listed = ok('list_entities', 'kind' => 'wall')['result']['entities']
    assert_equal [wall, copy], listed.map { |e| e['id'] }
    ok('modify_entities', 'ids' => [copy], 'action' => 'set_layer', 'layer' => 'A-WALL')
    assert_equal 'A-WALL', drawn(copy).layer.name
    ok('modify_entities', 'ids' => [copy], 'action' => 'set_color', 'color' => '#123456')
    assert_equal [18, 52, 86], drawn(copy).material.color.rgb
    refused = run_tool('modify_entities', 'ids' => [door], 'action' => 'move', 'vector' => { 'x' => 1, 'y' => 1 })
    assert_equal 'conflict', refused['error']['code'], 'an opening moves with its wall'
    # A deleted tag leaves its elements on Layer0.
    tag = ok('list_entities', 'kind' => 'layer')['result']['entities'].find { |e| e['name'] == 'A-WALL' }['id']
    ok('delete_entities', { 'ids' => [tag] }, true)
    assert_nil model.layers['A-WALL']
    assert_nil drawn(copy).layer
    refute ok('list_entities', 'kind' => 'wall')['result']['entities'].any? { |e| e['layer'] }

    # Delete, then undo: the model as it was.
    was = StandIn.snapshot
    assert_equal 2, ok('delete_entities', { 'ids' => [copy, footing] }, true)['result']['deleted']
    assert_nil drawn(copy)
    assert_nil drawn(footing)
    ok('undo', {}, true)
    assert_equal was, StandIn.snapshot
    # An opening goes by drawing its wall again without it; undo brings it back.
    ok('delete_entities', { 'ids' => [door] }, true)
    assert_in_delta 8 * 3e9, mm3(drawn(wall)), 10
    assert_empty ok('list_entities', 'kind' => 'opening')['result']['entities'].select { |e| e['id'] == door }
    ok('undo', {}, true)
    assert_equal was, StandIn.snapshot
    gone = run_tool('delete_entities', { 'ids' => [wall, 'wall-nothere'] }, true)
    assert_equal 'not_found', gone['error']['code']
    assert_equal was, StandIn.snapshot, 'a failed delete deletes nothing'

    exported = ok('export', 'format' => 'skp', 'filename' => 'villa')['result']
    assert_equal File.size(exported['path']), exported['bytes']

    finished = ok('finish_model', corpus_args('23_finish_model'))['result']
    assert_includes finished['skipped'], 'lights: SketchUp has no lights of its own'
    assert_includes finished['skipped'], 'sun: switched off'
    assert_equal ['Ground floor', 'First floor', 'Overview'], model.pages.map(&:name)
    assert_equal [35.6892, 51.389, -12.5, 'Tehran'], model.shadow_info.to_h.values_at('Latitude', 'Longitude', 'NorthAngle', 'City')
    assert_equal 2, model.options['UnitsOptions']['LengthUnit'], 'millimetres'
    assert_equal ['Villa Arvel', "Two storeys.\nGarden to the south."], [model.name, model.description]
    assert_equal 'Ground floor walls', drawn(wall).layer.name
    kitchen = ok('list_entities', 'kind' => 'room')['result']['entities']
    assert_equal ['Kitchen'], kitchen.map { |e| e['name'] }, 'the room with a plan box, on the level of its name'
    assert_equal level, kitchen[0]['levelId']
    assert_equal [216, 216, 210], drawn(kitchen[0]['id']).material.color.rgb, "a modern kitchen's floor"
    site = model.entities.select { |e| e.get_attribute('ombix', 'record').to_s.include?('"kind":"site"') }
    assert_in_delta 25_000 * 20_000, site[0].entities.grep(Sketchup::Face)[0].area * IN**2, 1e-3

    pictures = ok('render_scenes', 'width' => 320, 'height' => 200, 'offset' => 1, 'limit' => 4)['result']
    assert_equal [3, ['First floor', 'Overview']], [pictures['total'], pictures['images'].map { |i| i['scene'] }]
    png = Base64.strict_decode64(pictures['images'][0]['png'])
    assert_equal "\x89PNG".b, png[0, 4]
    assert_equal [320, 200], png[16, 8].unpack('NN')
    missing = run_tool('render_scenes', 'scenes' => ['Street view'])
    assert_equal 'not_found', missing['error']['code']
  end

  def test_batches_of_the_batchable_tools_and_a_failing_item_leaves_nothing
    model = Sketchup.active_model
    table = corpus_args('21_place_component')
    table.delete('model')
    table.delete('levelId')
    items = [['create_wall', 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 4000, 'y' => 0 }, 'height' => 2800, 'thickness' => 200],
             ['create_room', 'name' => 'Hall', 'boundary' => pts(0, 0, 4000, 0, 4000, 3000)],
             ['add_dimension', 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 4000, 'y' => 0 }],
             ['place_component', table],
             ['create_column', 'position' => { 'x' => 0, 'y' => 0 }, 'width' => 300, 'depth' => 300],
             ['create_beam', 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 4000, 'y' => 0 }, 'width' => 200, 'depth' => 400],
             ['create_footing', 'boundary' => pts(0, 0, 1000, 0, 1000, 1000, 0, 1000), 'depth' => 600],
             ['list_entities', {}], ['get_geometry_summary', {}]]
    answers = relay_call(items.each_with_index.map { |(t, a), i| request("b-#{i}", t, a) })['response']
    assert_equal [true] * 9, answers.map { |r| r['ok'] }, answers.inspect
    assert_equal 7, answers[7]['result']['total']
    assert_equal 7, answers[8]['result']['entityCount']
    assert_equal 7, model.entities.count
    assert_in_delta 1e6 * 600, mm3(drawn(answers[6]['result']['id'])), 1

    # SketchUp fails in the middle of the footing: its operation is aborted
    # and the items around it stand.
    StandIn.fail_on['Face#pushpull'] = ->(d) { (d - 600 / IN).abs < 1e-9 }
    batch = [request('c-1', 'create_column', 'position' => { 'x' => 5000, 'y' => 0 }, 'width' => 300, 'depth' => 300),
             request('c-2', 'create_footing', 'boundary' => pts(5000, 0, 6000, 0, 6000, 1000), 'depth' => 600),
             request('c-3', 'create_column', 'position' => { 'x' => 6000, 'y' => 0 }, 'width' => 300, 'depth' => 300)]
    answers = relay_call(batch)['response']
    assert_equal [true, false, true], answers.map { |r| r['ok'] }
    assert_equal 'internal', answers[1]['error']['code']
    assert_equal ['Ombix: create footing'], model.aborted
    assert_equal 9, model.entities.count, 'two columns, nothing of the footing'
    was = StandIn.snapshot
    answers = relay_call([batch[1].merge('id' => 'c-4')])['response']
    assert_equal [false], answers.map { |r| r['ok'] }
    assert_equal was, StandIn.snapshot, 'the model as it was'
  end
end
