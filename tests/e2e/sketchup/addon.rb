# The add-on as SketchUp would hold it: the tree copied into a Plugins
# folder with the protocol schema beside its code (as the installer leaves
# it), loaded with the stand-in API; a fake clock for the waits; and a
# scripted hub that plays an older or a misbehaving helper.
require 'fileutils'
require 'json'
require 'socket'
require 'tmpdir'

SOURCE = ENV.fetch('OMBIX_SOURCE_DIR')
PLUGINS = Dir.mktmpdir('ombix-plugins-')
FileUtils.cp_r(File.join(SOURCE, 'src/addons/bridges/sketchup/.'), PLUGINS)
FileUtils.cp(File.join(SOURCE, 'src/protocol/protocol.schema.json'), File.join(PLUGINS, 'ombix_arvel/cad-protocol.schema.json'))
# Removed once the tests ran (at_exit would run before minitest's own).
Minitest.after_run { FileUtils.rm_rf(PLUGINS) } if defined?(Minitest)
$LOAD_PATH.unshift(File.join(__dir__, 'standin'))
$LOAD_PATH.unshift(PLUGINS)
require 'sketchup.rb'
require 'extensions.rb'
%w[protocol schema watch client engine ops takeoff adapter models materials].each { |m| require "ombix_arvel/#{m}" }
SCHEMA = JSON.parse(File.read(File.join(PLUGINS, 'ombix_arvel/cad-protocol.schema.json')))

# Time that passes only when the add-on waits; every wait is recorded, and
# the block given to the clock runs at each quarter second of a wait.
class FakeClock
  attr_reader :waits

  def initialize(&on_step)
    @now = 0.0
    @waits = []
    @on_step = on_step
  end

  def now
    @now
  end

  def wait(seconds)
    @waits << seconds
    left = seconds
    while left > 0
      return if yield
      step = [0.25, left].min
      @now += step
      left -= step
      @on_step.call(self) if @on_step
      Kernel.sleep(0.001)
    end
  end
end

# A hub on loopback that records every connection's lines and answers as the
# test says: `on_hello` gives the line to send after a hello (nil: none).
class ScriptedHub
  attr_reader :port, :sessions

  def initialize(&on_hello)
    @server = TCPServer.new('127.0.0.1', 0)
    @port = @server.addr[1]
    @sessions = Queue.new
    @all = []
    @on_hello = on_hello
    @thread = Thread.new { accept_loop }
  end

  def bridge(dir, token = 'hub-token')
    FileUtils.mkdir_p(dir)
    File.write(File.join(dir, 'bridge.json'), JSON.generate('host' => '127.0.0.1', 'port' => @port, 'token' => token, 'version' => 1))
  end

  # The next connection's record: {auth:, hello:, sock:}.
  def next_session(seconds = 10)
    deadline = Time.now + seconds
    while Time.now < deadline
      begin
        return @sessions.pop(true)
      rescue ThreadError
        sleep 0.01
      end
    end
    nil
  end

  def close
    @server.close
    @all.each { |s| s.close rescue nil }
  end

  private

  def accept_loop
    loop do
      sock = @server.accept
      @all << sock
      auth = JSON.parse(sock.gets)
      sock.write("{\"type\":\"ok\"}\n")
      hello = JSON.parse(sock.gets)
      n = @all.length
      reply = @on_hello && @on_hello.call(hello, n)
      if reply
        sock.write(reply + "\n")
        sock.close
      end
      @sessions << { auth: auth, hello: hello, sock: sock, n: n }
    end
  rescue IOError, SystemCallError, TypeError
    nil
  end
end
