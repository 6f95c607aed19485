# The running helper for the add-on's tests: a temporary home whose state
# folders the program and the add-on share, the program's "run" in it, its
# "status", and the test relay (tests/peers/relay) paired with it, so that a
# call travels relay -> helper -> add-on -> back. The environment is the one
# the program's own end-to-end tests give it (tests/e2e/cmd/home.cc).
require 'json'
require 'net/http'
require 'open3'
require 'tmpdir'
require 'fileutils'

class Home
  PROGRAM = ENV.fetch('OMBIX_APP_PROGRAM')
  SOURCE = ENV.fetch('OMBIX_SOURCE_DIR')
  NODE = ENV.fetch('OMBIX_NODE', 'node')

  attr_reader :dir

  def initialize
    @dir = Dir.mktmpdir('ombix-su-')
    FileUtils.mkdir_p(File.join(@dir, 'run'))
    @procs = []
  end

  def local
    File.join(@dir, 'Local')
  end

  def current
    File.join(local, 'Ombix App')
  end

  def bridge_file
    File.join(current, 'bridge.json')
  end

  def env(extra = {})
    e = { 'LOCALAPPDATA' => local, 'APPDATA' => File.join(@dir, 'Roaming'), 'USERPROFILE' => File.join(@dir, 'home'),
          'HOME' => File.join(@dir, 'home'), 'XDG_RUNTIME_DIR' => File.join(@dir, 'run'),
          'XDG_CONFIG_HOME' => File.join(@dir, 'config'), 'XDG_DOCUMENTS_DIR' => File.join(@dir, 'home/Documents'),
          'DBUS_SESSION_BUS_ADDRESS' => '', 'DISPLAY' => '', 'WAYLAND_DISPLAY' => '' }
    %w[OMBIX_APP_ OMBIX_ARVEL_ OMBIX_CAD_].each do |prefix|
      ENV.each_key { |k| e[k] = '' if k.start_with?(prefix) }
    end
    e['OMBIX_APP_RELAY'] = 'ws://127.0.0.1:9/cad-relay/ws'
    e.merge(extra)
  end

  # Starts the helper and waits for a bridge file other than `was`.
  def start_helper(extra = {}, was: nil)
    _out, err, thr = spawn_proc(env(extra), PROGRAM, 'run')
    deadline = Time.now + 15
    until File.file?(bridge_file) && File.read(bridge_file) != was.to_s
      raise "no bridge file: #{err}" if Time.now > deadline
      sleep 0.02
    end
    { thr: thr, err: err }
  end

  def stop_helper(helper)
    Process.kill('TERM', helper[:thr].pid)
    helper[:thr].join(10)
    @procs.delete(helper[:thr])
  rescue Errno::ESRCH
    nil
  end

  # "status" of the running helper: its output.
  def status(extra = {})
    out, _err, _st = Open3.capture3(env(extra), PROGRAM, 'status')
    out
  end

  # Waits until "status" ends with line.
  def wait_for_apps(line, seconds = 15)
    deadline = Time.now + seconds
    loop do
      out = status
      return true if out.end_with?(line)
      return out if Time.now > deadline
      sleep 0.1
    end
  end

  # The test relay, paired with the helper through a pairing code; gives
  # the helper's environment for it.
  def relay
    out, _err, _thr = spawn_proc(ENV.to_h, NODE, File.join(SOURCE, 'tests/peers/relay/relay.mjs'),
                                '--pairing-code', '135790=su-token', '--exit-with-parent')
    ports = JSON.parse(out.gets)
    @relay_control = ports['control']
    relay_env = { 'OMBIX_APP_RELAY' => "ws://127.0.0.1:#{ports['listening']}/cad-relay/ws" }
    _o, e, st = Open3.capture3(env(relay_env), PROGRAM, 'pair', '135790')
    raise "pairing failed: #{e}" unless st.success?
    relay_env
  end

  # A command to the relay's control port: its JSON answer.
  def relay_post(path, body, timeout = 30)
    http = Net::HTTP.new('127.0.0.1', @relay_control)
    http.read_timeout = timeout
    res = http.post(path, JSON.generate(body), 'Content-Type' => 'application/json')
    JSON.parse(res.body)
  end

  def relay_online(seconds = 15)
    deadline = Time.now + seconds
    until Time.now > deadline
      st = JSON.parse(Net::HTTP.get(URI("http://127.0.0.1:#{@relay_control}/state")))
      return true if st['online']
      sleep 0.05
    end
    false
  end

  def close
    @procs.each do |thr|
      begin
        Process.kill('TERM', thr.pid)
      rescue Errno::ESRCH
        nil
      end
      thr.join(10)
    end
    FileUtils.rm_rf(@dir)
  end

  private

  def spawn_proc(env, *argv)
    stdin, out, err, thr = Open3.popen3(env, *argv)
    stdin.close
    @procs << thr
    # What it says on standard error, collected so that it never blocks.
    said = +''
    Thread.new { said << err.readpartial(65_536) while true rescue nil }
    [out, said, thr]
  end
end
