# The SketchUp add-on's tools in its pure layer (Ops with the adapter)
# against the stand-in SketchUp model of its tests: the time one call of
# each tool takes on a model that already holds a storey of elements (its
# preparation, such as the entity a delete takes, not counted). Prints
# {"model": entities, "tools": {tool: microseconds a call}}. Run by
# addon_validate_compare.mjs; OMBIX_BENCH_SECONDS sets the time per tool
# (default 0.3 s).
require 'json'
require 'tmpdir'
source = ENV['OMBIX_SOURCE_DIR'] || File.expand_path('..', __dir__)
$LOAD_PATH.unshift(File.join(source, 'tests/e2e/sketchup/standin'))
$LOAD_PATH.unshift(File.join(source, 'src/addons/bridges/sketchup'))
require 'sketchup.rb'
%w[protocol ops adapter].each { |m| require "ombix_arvel/#{m}" }

SECONDS = (ENV['OMBIX_BENCH_SECONDS'] || '0.3').to_f
corpus = Dir.glob(File.join(source, 'src/protocol/testdata/requests/*.json')).sort.map { |f| JSON.parse(File.read(f)) }
home = Dir.mktmpdir('ombix-bench-')
ops = nil
level = nil

# A fresh model with one storey: walls round a 10 x 8 m plan with a door
# each, a slab, a room and columns.
fresh = lambda do
  StandIn.reset
  ops = OmbixArvel::Ops.new(cad: OmbixArvel::Adapter.new, home: home)
  level = ops.call('create_level', 'name' => 'Ground floor', 'elevation' => 0)[0]['id']
  ring = [[0, 0], [10_000, 0], [10_000, 8000], [0, 8000]]
  ring.each_with_index do |p, i|
    q = ring[(i + 1) % 4]
    w = ops.call('create_wall', 'start' => { 'x' => p[0], 'y' => p[1] }, 'end' => { 'x' => q[0], 'y' => q[1] },
                                'height' => 3000, 'thickness' => 200)[0]['id']
    ops.call('add_opening', 'wallId' => w, 'type' => 'door', 'width' => 900, 'height' => 2100, 'offset' => 1000)
  end
  ops.call('create_slab', 'kind' => 'floor', 'boundary' => ring.map { |x, y| { 'x' => x, 'y' => y } }, 'top' => 0, 'thickness' => 200)
  ops.call('create_room', 'name' => 'Hall', 'boundary' => ring.map { |x, y| { 'x' => x, 'y' => y } })
  6.times { |i| ops.call('create_column', 'position' => { 'x' => 1000 + i * 1500, 'y' => 4000 }, 'width' => 300, 'depth' => 300) }
end

some = ->(kind) { ops.list_entities('kind' => kind)['entities'].first['id'] }
args_of = lambda do |tool|
  a = JSON.parse(JSON.generate((corpus.find { |r| r['tool'] == tool } || {})['args'] || {}))
  a['levelId'] = level if a.key?('levelId')
  a
end
# What a tool needs of the model, found before its timed call.
prepare = {
  'add_opening' => -> { args_of.call('add_opening').merge('wallId' => some.call('wall'), 'offset' => 5000, 'width' => 800, 'height' => 2000) },
  'apply_material' => -> { args_of.call('apply_material').merge('ids' => [some.call('wall')]) },
  'classify' => -> { args_of.call('classify').merge('ids' => [some.call('wall')]) },
  'modify_entities' => -> { { 'ids' => [some.call('column')], 'action' => 'move', 'vector' => { 'x' => 10, 'y' => 0 } } },
  'delete_entities' => -> { { 'ids' => [some.call('column')] } },
  'undo' => -> { ops.call('create_column', 'position' => { 'x' => 0, 'y' => 0 }, 'width' => 300, 'depth' => 300); {} },
  'export' => -> { { 'format' => 'skp', 'filename' => 'bench' } },
  'place_component' => -> { args_of.call('place_component').tap { |a| a.delete('model') } },
  'render_scenes' => -> { { 'width' => 320, 'height' => 200 } }
}

fresh.call
ops.call('finish_model', args_of.call('finish_model'))
out = {}
OmbixArvel::Protocol::RUNS.each do |tool|
  fresh.call
  ops.call('finish_model', args_of.call('finish_model')) if tool == 'render_scenes'
  spent = 0.0
  calls = 0
  while spent < SECONDS
    # Tools that consume what they act on get a fresh model now and then.
    # and every model now and then, so that it stays the size of a storey.
    if (tool == 'delete_entities' && ops.list_entities('kind' => 'column')['total'].zero?) || (calls % 25 == 24)
      fresh.call
      ops.call('finish_model', args_of.call('finish_model')) if tool == 'render_scenes'
    end
    args = prepare[tool] ? prepare[tool].call : args_of.call(tool)
    t0 = Process.clock_gettime(Process::CLOCK_MONOTONIC)
    ops.call(tool, args)
    spent += Process.clock_gettime(Process::CLOCK_MONOTONIC) - t0
    calls += 1
  end
  out[tool] = (spent / calls * 1e6).round(1)
end
fresh.call
puts JSON.generate('model' => ops.summary['entityCount'], 'tools' => out)
