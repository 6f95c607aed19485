# The add-on's schema check as a checker of the protocol's differential
# test: JSON values on standard input, one per line, checked against one
# message schema ("request", "response" or "hello") of the document; one
# verdict per line, as protocol_schemacheck prints them ("pass",
# "fail <breach>" or "unreadable").
# Usage: ruby schemacheck.rb request|response|hello
require 'json'
$LOAD_PATH.unshift(File.expand_path('../../../src/addons/bridges/sketchup', __dir__))
require 'ombix_arvel/schema'

source = ENV['OMBIX_SOURCE_DIR'] || File.expand_path('../../..', __dir__)
doc = JSON.parse(File.read(File.join(source, 'src/protocol/protocol.schema.json')))
node = doc[ARGV[0]]
abort 'usage: ruby schemacheck.rb request|response|hello' unless node
$stdout.sync = false
$stdin.each_line do |line|
  begin
    value = JSON.parse(line, max_nesting: 256)
  rescue JSON::ParserError
    puts 'unreadable'
    next
  end
  breach = OmbixArvel::Schema.check(value, node)
  puts breach ? "fail #{breach.text}" : 'pass'
end
