# The bridge protocol as this add-in speaks it: the tool list, the hello,
# reading one request as the helper does (version, tool, schema), and the
# replies, each one compact JSON line.
require 'json'
require 'ombix_arvel/version'
require 'ombix_arvel/schema'

module OmbixArvel
  module Protocol
    TOOLS = %w[create_level create_wall add_opening create_room add_dimension list_entities
               get_geometry_summary undo export create_roof create_stair create_slab place_component
               finish_model apply_material create_layer draw_polyline draw_circle add_text add_hatch
               query_drawing modify_entities delete_entities render_scenes takeoff classify
               create_column create_beam create_footing].freeze
    # Tools an older helper does not know: its hello refuses them.
    NEWER = %w[place_component finish_model apply_material render_scenes takeoff classify
               create_column create_beam create_footing create_layer draw_polyline draw_circle
               add_text add_hatch query_drawing modify_entities delete_entities].freeze
    # The tools SketchUp has no counterpart for, with the reason the hello
    # gives (none: every tool runs).
    UNSUPPORTED = {}.freeze
    RUNS = (TOOLS - UNSUPPORTED.keys).freeze
    # The hub's line limit; a reply that would reach it is never sent.
    MAX_LINE = 2 * 1024 * 1024
    ID = /\A[A-Za-z0-9_-]{1,64}\z/

    # A failure that a tool raises on purpose: it becomes its failure reply.
    class Failure < StandardError
      attr_reader :code, :details

      def initialize(code, message, details = nil)
        super(message)
        @code = code
        @details = details
      end
    end

    module_function

    def capabilities(withheld = [])
      caps = {}
      TOOLS.each do |t|
        next if withheld.include?(t)
        caps[t] = RUNS.include?(t) ? { 'supported' => true } : { 'supported' => false, 'note' => UNSUPPORTED[t] }
      end
      caps
    end

    def hello(app, app_version, withheld = [])
      { 'type' => 'hello', 'v' => 1, 'app' => app, 'platform' => 'windows', 'appVersion' => app_version,
        'bridgeVersion' => VERSION, 'capabilities' => capabilities(withheld) }
    end

    def reply_id(id)
      id.is_a?(String) && ID.match?(id) ? id : 'unknown'
    end

    def failure(id, tool, code, message, details = nil)
      err = { 'code' => code, 'message' => message.to_s[0, 2000] }
      err['details'] = details if details && !details.empty?
      out = { 'v' => 1, 'id' => reply_id(id), 'ok' => false, 'error' => err }
      out['tool'] = tool if TOOLS.include?(tool)
      out
    end

    def success(id, tool, result, summary = nil)
      out = { 'v' => 1, 'id' => id, 'ok' => true, 'tool' => tool, 'result' => result }
      out['summary'] = summary if summary
      out
    end

    # Reads one request as the helper does; gives [request, nil] or
    # [nil, failure reply].
    def read_request(value, schema_doc)
      return [nil, failure(nil, nil, 'invalid_request', 'message must be a JSON object')] unless value.is_a?(Hash)
      id = value['id']
      tool = value['tool']
      v = value['v']
      unless v.is_a?(Numeric) && v == 1
        return [nil, failure(id, tool, 'unsupported_version', 'protocol version is not supported', 'supported' => 1)]
      end
      return [nil, failure(id, tool, 'unsupported_tool', 'unknown tool')] unless TOOLS.include?(tool)
      breach = Schema.check(value, schema_doc['request'])
      if breach
        code = breach.path.length >= 4 && breach.path.start_with?('args') ? 'invalid_args' : 'invalid_request'
        return [nil, failure(id, tool, code, breach.text)]
      end
      [value, nil]
    end

    def parse(line)
      [JSON.parse(line, max_nesting: 256), nil]
    rescue JSON::ParserError, EncodingError
      [nil, failure(nil, nil, 'invalid_request', 'message is not valid JSON')]
    end

    # One compact line; nil when the value cannot be written as JSON.
    def encode(value)
      JSON.generate(value, allow_nan: false)
    rescue JSON::GeneratorError, EncodingError, TypeError, ArgumentError
      nil
    end

    # The line for a reply (or a batch's replies): never missing, never as
    # long as the hub's limit.
    def reply_line(reply, requests)
      line = encode(reply)
      return line if line && line.bytesize < MAX_LINE
      why = line ? 'the answer is too large to send to the helper' : 'the answer could not be written as JSON'
      if reply.is_a?(Array)
        out = reply.each_with_index.map do |r, i|
          one = encode(r)
          next r if one && one.bytesize < MAX_LINE / 16
          req = requests[i].is_a?(Hash) ? requests[i] : {}
          failure(req['id'], req['tool'], 'internal', why)
        end
        line = encode(out)
        return line if line && line.bytesize < MAX_LINE
        out = requests.map { |q| q.is_a?(Hash) ? failure(q['id'], q['tool'], 'internal', why) : failure(nil, nil, 'internal', why) }
        return encode(out)
      end
      req = requests.first.is_a?(Hash) ? requests.first : {}
      encode(failure(req['id'], req['tool'], 'internal', why))
    end
  end
end
