# The main thread's side: every line from the hub becomes exactly one reply
# line. Requests are checked against the protocol schema first; a batch runs
# every one of its items in order and answers them in one array.
require 'ombix_arvel/protocol'

module OmbixArvel
  class Engine
    # ops: the tools (Ops); schema: the parsed protocol document; withheld: a
    # callable giving the tools the current hello left out.
    def initialize(ops:, schema:, withheld: -> { [] })
      @ops = ops
      @schema = schema
      @withheld = withheld
    end

    def handle(line)
      value, failed = Protocol.parse(line)
      return Protocol.reply_line(failed, [nil]) if failed
      return Protocol.reply_line(run_one(value), [value]) unless value.is_a?(Array)
      if value.empty? || value.length > 16
        return Protocol.reply_line(Protocol.failure(nil, nil, 'invalid_request', 'batch must contain 1 to 16 requests'), [nil])
      end
      Protocol.reply_line(value.map { |item| run_one(item) }, value)
    end

    def run_one(value)
      req, failed = Protocol.read_request(value, @schema)
      return failed if failed
      id = req['id']
      tool = req['tool']
      if @withheld.call.include?(tool)
        return Protocol.failure(id, tool, 'unsupported_tool',
                                "#{tool} needs a newer Ombix app: update the helper, then connect again")
      end
      return Protocol.failure(id, tool, 'unsupported_tool', Protocol::UNSUPPORTED[tool]) unless Protocol::RUNS.include?(tool)
      result, summary = @ops.call(tool, req['args'] || {})
      Protocol.success(id, tool, result, summary)
    rescue Protocol::Failure => e
      Protocol.failure(id, tool, e.code, e.message, e.details)
    rescue StandardError => e
      Protocol.failure(id, tool, 'internal', "SketchUp could not do this: #{e.message}")
    end
  end
end
