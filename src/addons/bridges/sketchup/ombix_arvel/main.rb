# The add-on inside SketchUp: the menu and toolbar, the timer that runs the
# hub's requests on SketchUp's main thread one at a time in the order they
# came, and the connection, which starts with SketchUp unless the user last
# chose Disconnect.
require 'json'
require 'ombix_arvel/version'
require 'ombix_arvel/protocol'
require 'ombix_arvel/watch'
require 'ombix_arvel/client'
require 'ombix_arvel/engine'
require 'ombix_arvel/ops'
require 'ombix_arvel/takeoff'
require 'ombix_arvel/adapter'

module OmbixArvel
  HERE = File.dirname(__FILE__)
  TICK = 0.05

  class Main
    attr_reader :client, :ops

    def initialize(cad: Adapter.new, env: ENV, clock: Clock.new)
      @cad = cad
      @base = Watch.state_base(env)
      home = env['USERPROFILE'].to_s
      home = env['HOME'].to_s if home.empty?
      @queue = Queue.new
      @pumping = false
      @ops = Ops.new(cad: cad, bridge: -> { Watch.read_bridge(@base)[0] || {} }, home: home)
      @client = Client.new(app_version: cad.version, base: @base, clock: clock,
                           on_request: ->(line, conn) { @queue << [line, conn] },
                           on_status: ->(s) { cad.status_text("Ombix: #{s}") })
      schema = JSON.parse(File.read(File.join(HERE, 'cad-protocol.schema.json')))
      @engine = Engine.new(ops: @ops, schema: schema, withheld: -> { @client.withheld })
    end

    def start
      @cad.every(TICK) { pump }
      @cad.install_ui(menu, toolbar, File.join(HERE, 'icons'))
      @client.connect unless @cad.read_pref('disconnected', false)
    end

    # On the main thread: every request that has come, one after another.
    def pump
      return if @pumping
      @pumping = true
      loop do
        line, conn = begin
          @queue.pop(true)
        rescue ThreadError
          break
        end
        conn.send_line(answer(line))
      end
    ensure
      @pumping = false
    end

    # The reply to one line; not even an error outside the ordinary ones
    # leaves the hub without it.
    def answer(line)
      @engine.handle(line)
    rescue Exception => e
      Protocol.encode(Protocol.failure(nil, nil, 'internal', "SketchUp could not do this: #{e.class}"))
    end

    def connect
      @cad.write_pref('disconnected', false)
      @client.connect
    end

    def disconnect
      @cad.write_pref('disconnected', true)
      @client.disconnect
    end

    def show_status
      @cad.message("Ombix #{VERSION}: #{@client.status}")
    end

    def quantities
      bridge = Watch.read_bridge(@base)[0] || {}
      @cad.open_url(Takeoff.quantities_url(bridge['origin']))
    end

    def classify(category)
      n = @cad.classify(category)
      @cad.status_text("Ombix: #{n} item(s) marked as #{category}")
    end

    private

    def menu
      [["Connect \u00b7 \u0627\u062a\u0635\u0627\u0644", -> { connect }],
       ["Disconnect \u00b7 \u0642\u0637\u0639 \u0627\u062a\u0635\u0627\u0644", -> { disconnect }],
       ["Status \u00b7 \u0648\u0636\u0639\u06cc\u062a", -> { show_status }],
       ["Quantities\u2026 \u00b7 \u0645\u0642\u0627\u062f\u06cc\u0631\u2026", -> { quantities }],
       nil,
       ['Classify items as wall', -> { classify('wall') }],
       ['Classify items as door', -> { classify('door') }]]
    end

    def toolbar
      [['Connect to Ombix', 'connect', -> { connect }],
       ['Quantities', 'quantities', -> { quantities }],
       ['Classify as wall', 'wall', -> { classify('wall') }],
       ['Classify as door', 'door', -> { classify('door') }]]
    end
  end

  def self.main
    @main
  end

  @main ||= Main.new.tap(&:start)
end
