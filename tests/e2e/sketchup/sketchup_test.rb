# The SketchUp add-on under Debian's Ruby with the stand-in SketchUp API:
# against the running helper and the test relay, against a scripted hub
# that plays an older or misbehaving helper, and its tools on the stand-in
# model.
require 'minitest/autorun'
require_relative 'addon'
require_relative 'home'

WALL = { 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 5000, 'y' => 0 }, 'height' => 2500, 'thickness' => 200 }.freeze

def request(id, tool, args, app = 'sketchup')
  { 'v' => 1, 'id' => id, 'app' => app, 'tool' => tool, 'args' => args }
end

def corpus(name, app = 'sketchup')
  r = JSON.parse(File.read(File.join(SOURCE, 'src/protocol/testdata/requests', name + '.json')))
  r['app'] = app
  r
end

# Loading the real loader registers the extension, which builds the menu,
# the toolbar and the timer; it stays disconnected here (no helper yet).
StandIn.reset
StandIn.prefs[%w[OmbixArvel disconnected]] = true
load File.join(PLUGINS, 'ombix_arvel.rb')
LOADED = { extension: Sketchup.extensions.last, menus: StandIn.menus.dup, toolbars: StandIn.toolbars.dup, timers: StandIn.calls_of('UI.start_timer').length }.freeze

class LoaderTest < Minitest::Test
  def test_the_loader_registers_the_extension_with_its_menu_toolbar_and_timer
    ext = LOADED[:extension]
    assert_equal ['Ombix', 'ombix_arvel/main', '0.9.0'], [ext.name, ext.path, ext.version]
    refute_nil OmbixArvel.main
    menu = LOADED[:menus].find { |m| m.title == 'Ombix' }
    texts = menu.items.select { |i| i.is_a?(Array) }.map(&:first)
    %w[Connect Disconnect Status Quantities Classify].each { |t| assert(texts.any? { |x| x.start_with?(t) }, t) }
    assert(texts.first(4).all? { |t| t =~ /[\u0600-\u06ff]/ }, 'the four commands carry their Persian twins')
    icons = LOADED[:toolbars].last.items.flat_map { |c| [c.small_icon, c.large_icon] }
    assert_equal 8, icons.length
    icons.each { |p| assert File.file?(p), p }
    assert_equal 1, LOADED[:timers]
    assert_equal 'disconnected', OmbixArvel.main.client.status, 'the last choice was Disconnect'
  end
end

class CommandsTest < Minitest::Test
  def test_the_menu_classifies_the_selection_and_remembers_disconnect
    StandIn.reset
    StandIn.prefs[%w[OmbixArvel disconnected]] = false
    engine = OmbixArvel::Engine.new(ops: OmbixArvel::Ops.new(cad: OmbixArvel::Adapter.new), schema: SCHEMA)
    JSON.parse(engine.handle(JSON.generate(request('w-1', 'create_wall', WALL))))
    wall = Sketchup.active_model.entities.to_a.first
    Sketchup.active_model.selection.items = [wall]
    menu = LOADED[:menus].find { |m| m.title == 'Ombix' }
    menu.click('Classify items as door')
    assert_equal 'door', wall.get_attribute('ombix', 'category')
    assert_equal ['Ombix: classify as door'], Sketchup.active_model.undo_stack.map { |op| op[:name] }.last(1)
    menu.click('Disconnect')
    assert_equal true, StandIn.prefs[%w[OmbixArvel disconnected]], 'the next SketchUp start stays disconnected'
    menu.click('Status')
    assert_equal ['Ombix 0.9.0: disconnected'], StandIn.messages
  end
end

# Runs the request through the relay while the stand-in's main loop turns.
module RelayCalls
  def relay_call(req, timeout_ms = 20_000)
    t = Thread.new { @home.relay_post('/send', { 'app' => 'sketchup', 'request' => req, 'timeoutMs' => timeout_ms }, 40) }
    StandIn.run_until(40) { t.alive? ? nil : t.value }
  end
end

class HelperTest < Minitest::Test
  include RelayCalls

  def setup
    StandIn.reset
    @home = Home.new
    @mains = []
  end

  def teardown
    @mains.each { |m| m.client.disconnect }
    @home.close
  end

  def addon
    m = OmbixArvel::Main.new(cad: OmbixArvel::Adapter.new, env: @home.env)
    m.start
    @mains << m
    m
  end

  def test_joins_the_running_helper_and_serves_the_relay_on_the_main_thread
    helper = @home.start_helper(@home.relay)
    assert @home.relay_online
    m = addon
    assert StandIn.run_until(15) { m.client.status == 'connected' }, m.client.status
    assert_equal true, @home.wait_for_apps("connected apps: sketchup\n")

    got = relay_call(request('w-1', 'create_wall', WALL))
    res = got['response']
    assert_equal true, res['ok'], res.inspect
    assert_equal 1, res['summary']['entityCount']
    assert_equal({ 'x' => 0.0, 'y' => -100.0, 'z' => 0.0 }, res['summary']['bounds']['min'])
    made = StandIn.calls_of('Face#pushpull') + StandIn.calls_of('Model#start_operation')
    assert_equal 2, made.length
    made.each { |c| assert_same StandIn.main_thread, c.thread, "#{c.what} ran off the main thread" }

    # A batch runs every item, also after one failed.
    batch = [request('b-1', 'create_wall', WALL), request('b-2', 'create_wall', WALL.merge('levelId' => 'level-gone')),
             request('b-3', 'create_room', 'name' => 'Hall', 'boundary' => [{ 'x' => 0, 'y' => 0 }, { 'x' => 4000, 'y' => 0 }, { 'x' => 4000, 'y' => 3000 }])]
    answers = relay_call(batch)['response']
    assert_equal [true, false, true], answers.map { |a| a['ok'] }, answers.inspect
    assert_equal 'not_found', answers[1]['error']['code']
    assert_equal 6_000_000.0, answers[2]['result']['area']

    # A restarted helper has a new port and token; the add-on finds it.
    was = File.read(@home.bridge_file)
    @home.stop_helper(helper)
    @home.start_helper({}, was: was)
    assert StandIn.run_until(15) { m.client.status == 'connected' && @home.status.end_with?("connected apps: sketchup\n") }
  end

  def test_a_second_addon_takes_over_and_the_first_stays_stopped
    @home.start_helper
    first = addon
    assert StandIn.run_until(15) { first.client.status == 'connected' }
    second = addon
    assert StandIn.run_until(15) { first.client.status == 'replaced' }, first.client.status
    assert_equal 'connected', second.client.status
    # Well past the 3 s after which it would try again.
    StandIn.run_until(4) { false }
    assert_equal 'replaced', first.client.status
    refute first.client.running?
    assert_equal 'connected', second.client.status
    assert_equal true, @home.wait_for_apps("connected apps: sketchup\n")
  end
end

class ConnectionTest < Minitest::Test
  def setup
    StandIn.reset
    @base = Dir.mktmpdir('ombix-base-')
    @hubs = []
    @clients = []
  end

  def teardown
    @clients.each(&:disconnect)
    @hubs.each(&:close)
    FileUtils.rm_rf(@base)
  end

  def client(clock, &on_request)
    on_request ||= ->(_line, _conn) {}
    c = OmbixArvel::Client.new(app_version: '20.0.363', base: @base, clock: clock, on_request: on_request)
    @clients << c
    c.connect
    c
  end

  def hub(&on_hello)
    h = ScriptedHub.new(&on_hello)
    @hubs << h
    h
  end

  def wait_for(seconds = 10)
    deadline = Time.now + seconds
    until Time.now > deadline
      v = yield
      return v if v
      sleep 0.01
    end
    nil
  end

  def test_an_older_hub_gets_a_hello_without_the_newer_tools_and_the_next_round_is_full_again
    refusal = '{"type":"error","code":"invalid_request","message":"malformed hello: capabilities.add_hatch: is not allowed"}'
    h = hub { |_hello, n| n == 1 ? refusal : nil }
    h.bridge(File.join(@base, 'Ombix App'))
    engine_for = nil
    c = client(FakeClock.new) { |line, conn| conn.send_line(engine_for.handle(line)) }
    engine_for = OmbixArvel::Engine.new(ops: OmbixArvel::Ops.new(cad: OmbixArvel::Adapter.new), schema: SCHEMA,
                                        withheld: -> { c.withheld })
    full = h.next_session
    assert_equal({ 'type' => 'auth', 'token' => 'hub-token' }, full[:auth], 'no role: the hub takes it as a bridge')
    assert_equal 29, full[:hello]['capabilities'].length
    assert_equal [{ 'supported' => true }], full[:hello]['capabilities'].values.uniq, 'every tool runs in SketchUp'
    assert_equal %w[windows 20.0.363 0.9.0], full[:hello].values_at('platform', 'appVersion', 'bridgeVersion')
    older = h.next_session
    assert_equal OmbixArvel::Protocol::TOOLS - OmbixArvel::Protocol::NEWER, older[:hello]['capabilities'].keys
    # A withheld tool is answered by the add-on itself.
    older[:sock].write(JSON.generate(corpus('22_place_component_minimal', 'sketchup').merge('id' => 'p-1')) + "\n")
    answer = JSON.parse(older[:sock].gets)
    assert_equal %w[p-1 unsupported_tool], [answer['id'], answer['error']['code']]
    assert_match(/update the helper/, answer['error']['message'])
    # The hub goes; the next round says hello in full again.
    older[:sock].close
    again = h.next_session
    assert_equal 29, again[:hello]['capabilities'].length
    assert_equal 'connected', wait_for { c.status == 'connected' && c.status }
  end

  def test_back_off_without_a_helper_and_a_new_bridge_file_ends_the_wait
    h = hub
    written = false
    clock = FakeClock.new do |ck|
      if ck.waits.length == 6 && !written
        written = true
        h.bridge(File.join(@base, 'Ombix Arvel'))
      end
    end
    statuses = Queue.new
    c = OmbixArvel::Client.new(app_version: '20.0.363', base: @base, clock: clock, on_request: ->(_l, _c) {},
                               on_status: ->(s) { statuses << s })
    @clients << c
    c.connect
    refute_nil h.next_session, 'the new bridge file ended the wait and the add-on connected'
    assert_equal [3, 6, 12, 24, 30, 30], clock.waits
    seen = []
    seen << statuses.pop until statuses.empty?
    assert_equal ['helper not running', 'connecting', 'connected'], seen.uniq
  end

  def test_a_bridge_file_for_another_host_is_refused
    FileUtils.mkdir_p(File.join(@base, 'Ombix App'))
    h = hub
    File.write(File.join(@base, 'Ombix App/bridge.json'),
               JSON.generate('host' => '192.168.1.20', 'port' => h.port, 'token' => 't'))
    clock = FakeClock.new
    c = client(clock)
    assert wait_for { clock.waits.length >= 2 }
    assert_equal 'refused', c.status
    assert_nil h.next_session(0.2)
  end

  def test_lines_up_to_two_mebibytes_are_served_and_a_longer_one_ends_the_connection
    h = hub
    h.bridge(File.join(@base, 'Ombix App'))
    engine = OmbixArvel::Engine.new(ops: OmbixArvel::Ops.new(cad: OmbixArvel::Adapter.new), schema: SCHEMA)
    client(FakeClock.new) { |line, conn| conn.send_line(engine.handle(line)) }
    s = h.next_session
    head = JSON.generate(request('big-1', 'get_geometry_summary', {}))
    s[:sock].write(head[0..-2] + ' ' * (2 * 1024 * 1024 - head.bytesize) + "}\n")
    assert_equal 'big-1', JSON.parse(s[:sock].gets)['id']
    s[:sock].write('x' * (2 * 1024 * 1024 + 1))
    assert_nil s[:sock].gets, 'the add-on closed the connection'
    refute_nil h.next_session, 'and tried again'
  end
end

class EngineTest < Minitest::Test
  def setup
    StandIn.reset
    @home = Dir.mktmpdir('ombix-home-')
    @bridge = {}
    @ops = OmbixArvel::Ops.new(cad: OmbixArvel::Adapter.new, bridge: -> { @bridge }, home: @home)
    @engine = OmbixArvel::Engine.new(ops: @ops, schema: SCHEMA)
  end

  def teardown
    FileUtils.rm_rf(@home)
  end

  def call(req)
    JSON.parse(@engine.handle(req.is_a?(String) ? req : JSON.generate(req)))
  end

  def test_every_line_gets_one_reply_with_the_id_or_unknown
    cases = [
      ['not json', 'unknown', 'invalid_request', 'message is not valid JSON'],
      ['[1,2', 'unknown', 'invalid_request', 'message is not valid JSON'],
      ['"text"', 'unknown', 'invalid_request', 'message must be a JSON object'],
      [request('bad id!', 'create_level', 'name' => 'L', 'elevation' => 0), 'unknown', 'invalid_request', 'id: has the wrong format'],
      [request('w-0', 'create_wall', WALL.merge('height' => 0)), 'w-0', 'invalid_args', 'args.height: must be greater than 0'],
      [request('w-9', 'create_wall', WALL.reject { |k, _| k == 'end' }), 'w-9', 'invalid_args', 'args.end: is required'],
      [request('t-1', 'frobnicate', {}), 't-1', 'unsupported_tool', 'unknown tool'],
      [request('v-2', 'undo', {}).merge('v' => 2), 'v-2', 'unsupported_version', 'protocol version is not supported'],
      [request('c-1', 'classify', 'ids' => ['wall-gone'], 'category' => 'wall'), 'c-1', 'not_found', 'no entity wall-gone in this model'],
      [request('l-1', 'create_wall', WALL.merge('levelId' => 'level-x')), 'l-1', 'not_found', 'no level level-x in this model']
    ]
    cases.each do |line, id, code, message|
      r = call(line)
      assert_equal [1, id, false, code, message], [r['v'], r['id'], r['ok'], r['error']['code'], r['error']['message']], line.inspect
    end
  end

  def test_elements_go_to_the_top_of_the_model_while_a_group_is_open_for_editing
    model = Sketchup.active_model
    open = model.entities.add_group
    model.active_path = [open]
    id = call(request('w-1', 'create_wall', WALL))['result']['id']
    assert_equal [id], call(request('q-1', 'list_entities', {}))['result']['entities'].map { |e| e['id'] }
    assert_empty open.entities.to_a
    assert_equal 1, call(request('d-1', 'delete_entities', 'ids' => [id]))['result']['deleted']
    assert_equal [open], model.entities.to_a
  end

  def test_a_failing_sketchup_call_answers_internal_and_aborts_its_operation
    StandIn.fail_on['Face#pushpull'] = 1
    r = call(request('w-1', 'create_wall', WALL))
    assert_equal 'internal', r['error']['code']
    assert_equal ['Ombix: create wall'], Sketchup.active_model.aborted
    assert_empty Sketchup.active_model.entities.to_a, 'the half-made wall went with the operation'
    assert_equal true, call(request('w-2', 'create_wall', WALL))['ok']
  end

  def test_an_answer_that_cannot_travel_becomes_internal
    huge = OmbixArvel::Protocol.success('x-1', 'list_entities', 'entities' => [{ 'id' => 'a' * (2 * 1024 * 1024) }])
    nan = OmbixArvel::Protocol.success('x-2', 'get_geometry_summary', 'entityCount' => Float::NAN)
    [[huge, 'x-1', 'list_entities'], [nan, 'x-2', 'get_geometry_summary']].each do |reply, id, tool|
      r = JSON.parse(OmbixArvel::Protocol.reply_line(reply, [{ 'id' => id, 'tool' => tool }]))
      assert_equal [id, 'internal', tool], [r['id'], r['error']['code'], r['tool']]
    end
    batch = OmbixArvel::Protocol.reply_line([nan, OmbixArvel::Protocol.success('x-3', 'undo', 'undone' => 0)],
                                            [{ 'id' => 'x-2', 'tool' => 'get_geometry_summary' }, { 'id' => 'x-3', 'tool' => 'undo' }])
    assert_equal [false, true], JSON.parse(batch).map { |a| a['ok'] }
  end

  def test_the_tools_build_list_summarise_and_undo_what_the_addon_made
    level = call(request('l-1', 'create_level', 'name' => 'First floor', 'elevation' => 3000))['result']
    wall = call(request('w-1', 'create_wall', WALL.merge('levelId' => level['id'])))
    assert_equal 5000.0, wall['result']['length']
    assert_equal({ 'x' => 5000.0, 'y' => 100.0, 'z' => 5500.0 }, wall['summary']['bounds']['max'])
    # Walls are pushed up from the level, in inches.
    assert_in_delta 2500 / 25.4, StandIn.calls_of('Face#pushpull').last.args[0], 1e-9
    assert_in_delta 3000 / 25.4, StandIn.calls_of('Entities#add_face').last.args[0][0][2], 1e-9
    door = call(request('o-1', 'add_opening', 'wallId' => wall['result']['id'], 'type' => 'door', 'width' => 900,
                                              'height' => 2100, 'offset' => 1000))
    assert_equal true, door['ok'], door.inspect
    assert_in_delta(-200 / 25.4, StandIn.calls_of('Face#pushpull').last.args[0], 1e-9)
    past = call(request('o-2', 'add_opening', 'wallId' => wall['result']['id'], 'type' => 'window', 'width' => 900,
                                              'height' => 1200, 'offset' => 4500))
    assert_equal 'geometry_failed', past['error']['code']
    dim = call(request('d-1', 'add_dimension', 'start' => { 'x' => 0, 'y' => 0 }, 'end' => { 'x' => 3000, 'y' => 4000 }, 'text' => 'five'))
    assert_equal 5000.0, dim['result']['value']

    listed = call(request('q-1', 'list_entities', {}))['result']
    assert_equal %w[level wall opening dimension], listed['entities'].map { |e| e['kind'] }
    walls = call(request('q-2', 'list_entities', 'kind' => 'wall', 'levelId' => level['id']))['result']
    assert_equal [wall['result']['id']], walls['entities'].map { |e| e['id'] }
    sum = call(request('s-1', 'get_geometry_summary', {}))['result']
    assert_equal 4, sum['entityCount']
    assert_equal({ 'level' => 1, 'wall' => 1, 'opening' => 1, 'dimension' => 1 }, sum['counts'])

    # Undo takes back the add-on's own operations, never more.
    assert_equal 2, call(request('u-1', 'undo', 'steps' => 2).merge('confirmed' => true))['result']['undone']
    assert_equal %w[level wall], call(request('q-3', 'list_entities', {}))['result']['entities'].map { |e| e['kind'] }
    assert_equal 2, call(request('u-2', 'undo', 'steps' => 5))['result']['undone']
    assert_equal 0, call(request('s-2', 'get_geometry_summary', {}))['result']['entityCount']
  end

  def test_exports_go_to_the_bridge_files_folder_or_documents
    docs = File.join(@home, 'Documents', 'Ombix App', 'exports')
    [[{}, docs], [{ 'exportDir' => '' }, docs], [{ 'exportDir' => File.join(@home, 'out') }, File.join(@home, 'out')]].each do |bridge, dir|
      @bridge = bridge
      r = call(request('e-1', 'export', 'format' => 'dwg'))['result']
      assert_equal [File.join(dir, 'model.dwg'), 'dwg'], r.values_at('path', 'format')
      assert_equal File.size(r['path']), r['bytes']
    end
    @bridge = {}
    assert_equal File.join(docs, 'plan 2.skp'), call(request('e-2', 'export', 'format' => 'skp', 'filename' => 'plan 2'))['result']['path']
    assert_equal 'invalid_args', call(request('e-3', 'export', 'format' => '3dm'))['error']['code']
  end

  def test_library_models_and_materials_with_the_calls_own_as_fallback
    dae = File.join(@home, 'table.dae')
    File.write(dae, '<COLLADA/>')
    texture = File.join(@home, 'oak.jpg')
    File.write(texture, 'jpeg')
    File.write(File.join(@home, 'models.json'), JSON.generate('format' => 1, 'version' => '1.0.0', 'models' => {
                                                                'table_oak-01' => { 'piece' => 'table', 'size_m' => [1.8, 0.9, 0.75], 'sha256' => 'a' * 64,
                                                                                    'files' => { 'sketchup' => dae, 'rhino' => '/nowhere.obj' } }
                                                              }))
    File.write(File.join(@home, 'materials.json'), JSON.generate('format' => 1, 'version' => '1.0.0', 'materials' => {
                                                                   'oak_natural' => { 'name' => 'Oak', 'color' => '#a0522d', 'opacity' => 1,
                                                                                      'texture' => { 'path' => texture, 'size_mm' => [1000, 500] } },
                                                                   'plaster' => { 'name' => 'Plaster', 'color' => '#f4f1ea', 'opacity' => 0.5 }
                                                                 }, 'protocol_aliases' => { 'white_plaster' => 'plaster' }))
    @bridge = { 'models' => File.join(@home, 'models.json'), 'materials' => File.join(@home, 'materials.json') }
    table = corpus('21_place_component')
    table['args'].delete('levelId')
    table['args']['model'] = { 'id' => 'table_oak-01' }
    placed = call(table)
    assert_equal true, placed['ok'], placed.inspect
    assert_equal [dae], StandIn.calls_of('DefinitionList#load').map { |c| c.args[0] }
    assert_empty StandIn.calls_of('Entities#add_face'), 'the library model stands in for the parts'
    placed_at = StandIn.calls_of('Entities#add_instance').last.args[1]
    # Turned by 90 degrees and not scaled: the library model has the size asked for.
    assert_equal [0.0, 1.0, -1.0, 0.0, 1.0], placed_at.values_at(0, 1, 4, 5, 10).map { |v| v.round(9) }

    # No entry for the model, or a pinned digest it does not have: the parts.
    [{ 'id' => 'chair-09' }, { 'id' => 'table_oak-01', 'sha256' => 'b' * 64 }].each_with_index do |model, i|
      other = JSON.parse(JSON.generate(table))
      other['args']['model'] = model
      other['args']['definition'] = "parts #{i}"
      assert_equal true, call(other)['ok']
    end
    assert_equal 1, StandIn.calls_of('DefinitionList#load').length
    assert_equal ['parts 0', 'parts 1'], StandIn.calls_of('DefinitionList#add').map { |c| c.args[0] }
    # The oak part took the library's material, with its texture; steel the call's colour.
    colors = StandIn.calls_of('Material#color=').map { |c| c.args[0] }
    assert_includes colors, [160, 82, 45]
    assert_includes colors, [138, 138, 138]
    assert_equal [texture], StandIn.calls_of('Material#texture=').map { |c| c.args[0] }.uniq
    assert_in_delta 1000 / 25.4, StandIn.calls_of('Texture#size=').last.args[0][0], 1e-9

    wall = call(request('w-1', 'create_wall', WALL))['result']['id']
    painted = call(request('m-1', 'apply_material', 'ids' => [wall], 'material' => { 'id' => 'white_plaster', 'color' => '#000000' }))
    assert_equal 1, painted['result']['applied']
    assert_equal [244, 241, 234], StandIn.calls_of('Material#color=').last.args[0]
    assert_equal 0.5, StandIn.calls_of('Material#alpha=').last.args[0]
    call(request('m-2', 'apply_material', 'ids' => [wall], 'material' => { 'id' => 'brick_red', 'color' => '#aa2200' }))
    assert_equal [170, 34, 0], StandIn.calls_of('Material#color=').last.args[0]
    missing = call(request('m-3', 'apply_material', 'ids' => [wall, 'wall-nothere'], 'material' => { 'id' => 'oak' }))
    assert_equal 'not_found', missing['error']['code']
  end
end

# The summary and ids of the pure layer, over records alone.
class SummaryTest < Minitest::Test
  Records = Struct.new(:records)

  def test_summaries_and_ids_stay_inside_what_the_protocol_allows
    box = ->(lo, hi) { { 'min' => { 'x' => lo, 'y' => lo, 'z' => 0 }, 'max' => { 'x' => hi, 'y' => hi, 'z' => 10 } } }
    [[[], { 'entityCount' => 0 }],
     [[{ 'id' => 'level-1', 'kind' => 'level' }], { 'entityCount' => 1 }],
     [[{ 'bounds' => box.call(-5, 5) }, { 'bounds' => box.call(2, 9) }], { 'entityCount' => 2, 'bounds' => box.call(-5.0, 9.0) }],
     [[{ 'bounds' => box.call(-2e7, 3e7) }], { 'entityCount' => 1, 'bounds' => box.call(-1e7, 1e7) }]].each do |recs, want|
      got = OmbixArvel::Ops.new(cad: Records.new(recs)).summary
      got['bounds'] = got['bounds'].transform_values { |c| c.transform_values(&:to_f) } if got['bounds']
      want['bounds'] = want['bounds'].transform_values { |c| c.transform_values(&:to_f) } if want['bounds']
      assert_equal want, got, recs.inspect
    end
    ops = OmbixArvel::Ops.new(cad: Records.new([]))
    ids = Array.new(50) { ops.new_id('footing') }
    assert_equal 50, ids.uniq.length
    ids.each { |id| assert_match(/\A[A-Za-z0-9_.:-]{1,128}\z/, id) }
  end
end

# Pictures travel a few at a time: never more than one line to the helper
# can carry.
class RenderTest < Minitest::Test
  Scenes = Struct.new(:sizes) do
    def scene_names
      sizes.keys
    end

    def picture(name, _w, _h)
      "\x89PNG" + 'x' * (sizes[name] - 4)
    end
  end

  def test_pictures_are_paged_within_one_line
    small = 300_000
    cad = Scenes.new('a' => small, 'b' => small, 'c' => small, 'd' => small)
    got = OmbixArvel::Render.run(cad, 'limit' => 8)
    assert_equal [%w[a b c d], 4], [got['images'].map { |i| i['scene'] }, got['total']]
    big = 600_000
    cad = Scenes.new('a' => big, 'b' => big, 'c' => big, 'd' => big)
    first = OmbixArvel::Render.run(cad, 'limit' => 8)
    assert_equal %w[a b], first['images'].map { |i| i['scene'] }, 'the third would pass what one answer carries'
    assert_equal %w[c d], OmbixArvel::Render.run(cad, 'offset' => 2, 'limit' => 8)['images'].map { |i| i['scene'] }
    line = OmbixArvel::Protocol.reply_line(OmbixArvel::Protocol.success('r-1', 'render_scenes', first), [{}])
    assert_operator line.bytesize, :<, OmbixArvel::Protocol::MAX_LINE
    error = assert_raises(OmbixArvel::Protocol::Failure) { OmbixArvel::Render.run(Scenes.new('huge' => 1_600_000), {}) }
    assert_equal 'invalid_args', error.code
  end
end

class QuantitiesTest < Minitest::Test
  def test_the_page_takes_a_safe_origin_only
    site = OmbixArvel::Takeoff::SITE
    {
      'https://arvel.example/' => 'https://arvel.example',
      'http://localhost:8080' => 'http://localhost:8080',
      'http://127.0.0.1' => 'http://127.0.0.1',
      'http://localhost.example.com' => site,
      'http://127.0.0.1.example.com:80' => site,
      'http://arvel.example' => site,
      'https://a b.example' => site,
      "https://#{'a' * 300}.example" => site,
      nil => site
    }.each do |origin, want|
      assert_equal "#{want}/cad/quantities?app=sketchup", OmbixArvel::Takeoff.quantities_url(origin), origin.inspect
    end
  end
end
require_relative 'tools_test'
