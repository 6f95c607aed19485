# The SketchUp add-on's check of a request (JSON reading, version, tool and
# the protocol schema), over the request corpus for about three seconds,
# and the time per tool of addon_tools.rb. Prints {"rate": requests per
# second, "tools": {tool: microseconds a call}}. Run by
# addon_validate_compare.mjs.
require 'json'
source = ENV['OMBIX_SOURCE_DIR'] || File.expand_path('..', __dir__)
$LOAD_PATH.unshift(File.join(source, 'src/addons/bridges/sketchup'))
require 'ombix_arvel/protocol'

doc = JSON.parse(File.read(File.join(source, 'src/protocol/protocol.schema.json')))
texts = Dir.glob(File.join(source, 'src/protocol/testdata/requests/*.json')).sort.map { |f| File.read(f) }
check = lambda do
  texts.count do |t|
    value, = OmbixArvel::Protocol.parse(t)
    _req, failed = OmbixArvel::Protocol.read_request(value, doc)
    failed.nil?
  end
end
abort 'the add-on refuses part of the corpus' unless check.call == texts.length
20.times { check.call }
count = 0
start = Process.clock_gettime(Process::CLOCK_MONOTONIC)
elapsed = 0
while elapsed < 3
  check.call
  count += texts.length
  elapsed = Process.clock_gettime(Process::CLOCK_MONOTONIC) - start
end
# And the time one call of each tool takes in the add-on's own layer on
# the stand-in SketchUp model (addon_tools.rb, in a process of its own).
tools = IO.popen([RbConfig.ruby, File.join(__dir__, 'addon_tools.rb')], &:read)
abort 'addon_tools.rb failed' unless $?.success?
puts JSON.generate('rate' => count / elapsed, 'tools' => JSON.parse(tools)['tools'])
