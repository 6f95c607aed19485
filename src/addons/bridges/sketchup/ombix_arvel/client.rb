# The connection to the helper's hub, on a background thread: find the
# bridge file, authenticate, say hello, read the hub's lines and hand each
# request to the main thread; the replies go out on a writer thread. After a
# connection ends it tries again, waiting longer after failures in a row
# (3, 6, 12, 24, then 30 s) unless bridge.json changes meanwhile. A hub that
# says "replaced" ends the attempts until the user connects again.
require 'json'
require 'socket'
require 'ombix_arvel/protocol'
require 'ombix_arvel/watch'

module OmbixArvel
  # Real time; the tests give a clock of their own.
  class Clock
    POLL = 0.25

    def now
      Process.clock_gettime(Process::CLOCK_MONOTONIC)
    end

    # Waits the seconds, looking every quarter of a second whether the
    # block says to stop waiting.
    def wait(seconds)
      until_time = now + seconds
      while (left = until_time - now) > 0
        return if yield
        Kernel.sleep([POLL, left].min)
      end
    end
  end

  # One open connection: its socket and the queue of lines to write.
  class Connection
    def initialize(sock)
      @sock = sock
      @out = Queue.new
      @writer = Thread.new { write_loop }
    end

    # Queues one line (without its line feed); safe from any thread.
    def send_line(text)
      @out << text
    end

    def close
      @out << :close
      @sock.close unless @sock.closed?
    rescue IOError, SystemCallError
      nil
    end

    private

    def write_loop
      loop do
        line = @out.pop
        break if line == :close
        @sock.write(line + "\n")
      end
    rescue IOError, SystemCallError
      close
    end
  end

  class Client
    TIMEOUT = 5
    FIRST_WAIT = 3
    LONGEST_WAIT = 30
    attr_reader :status

    # The tools that the hello of the current connection left out.
    def withheld
      @lock.synchronize { @withheld }
    end

    # app_version: SketchUp's version; base: the state base; on_request:
    # called on the socket thread with (line, connection); on_status: called
    # with each new status text.
    def initialize(app_version:, base:, on_request:, on_status: nil, clock: Clock.new)
      @app_version = app_version
      @base = base
      @on_request = on_request
      @on_status = on_status
      @clock = clock
      @status = 'disconnected'
      @lock = Mutex.new
      @thread = nil
      @stop = false
      @conn = nil
      @sock = nil
      @wake = false
      @withheld = []
    end

    def running?
      @lock.synchronize { @thread && @thread.alive? }
    end

    # Starts connecting (again); nothing when already at it.
    def connect
      @lock.synchronize do
        return if @thread && @thread.alive?
        @stop = false
        @thread = Thread.new { run }
      end
    end

    # Ends the connection and every further attempt.
    def disconnect
      t = nil
      @lock.synchronize do
        @stop = true
        @wake = true
        t = @thread
        close_socket
      end
      t.join(TIMEOUT) if t && t != Thread.current
      set_status('disconnected')
    end

    # The wait before the attempt after `failures` failed attempts in a row
    # (0 after a connection that served).
    def self.delay(failures)
      return FIRST_WAIT if failures <= 1
      [FIRST_WAIT * (2**(failures - 1)), LONGEST_WAIT].min
    end

    # The tools left out of the next hello after the hub refused one with
    # `message`, or nil when leaving tools out cannot help.
    def self.withhold(message, withheld)
      return nil unless message.to_s.include?('is not allowed')
      return nil if (Protocol::NEWER - withheld).empty?
      Protocol::NEWER.dup
    end

    private

    def stopped?
      @lock.synchronize { @stop }
    end

    def set_status(text)
      return if @status == text
      @status = text
      @on_status.call(text) if @on_status
    end

    def run
      failures = 0
      withheld = []
      until stopped?
        bridge, why = Watch.read_bridge(@base)
        outcome = bridge ? session(bridge, withheld) : [why]
        kind, detail = outcome
        if kind == :replaced
          set_status('replaced')
          @lock.synchronize { @stop = true }
          break
        end
        if kind == :refused && (fewer = self.class.withhold(detail, withheld))
          withheld = fewer
          next
        end
        set_status(kind == :refused ? 'refused' : kind) if kind.is_a?(String) || kind == :refused
        # Each new round says hello in full again.
        withheld = []
        failures = kind == :served ? 0 : failures + 1
        break if stopped?
        set_status('connecting') if kind == :served
        wait(self.class.delay(failures))
      end
    end

    # Waits, ending early when the bridge file changes or the user stops.
    def wait(seconds)
      was = Watch.signature(@base)
      @lock.synchronize { @wake = false }
      @clock.wait(seconds) { stopped? || @lock.synchronize { @wake } || Watch.signature(@base) != was }
    end

    # Shutting the socket down first wakes the reader waiting on it.
    def close_socket
      @sock.shutdown(:RDWR) if @sock && !@sock.closed?
    rescue IOError, SystemCallError
      nil
    ensure
      @conn.close if @conn
    end

    # One connection from the auth line to its end.
    def session(bridge, withheld)
      set_status('connecting')
      begin
        sock = Socket.tcp('127.0.0.1', bridge['port'], connect_timeout: TIMEOUT)
      rescue Errno::ECONNREFUSED, Errno::ETIMEDOUT
        return ['helper not running']
      end
      @lock.synchronize do
        return [:failed] if @stop
        @sock = sock
      end
      reader = LineReader.new(sock)
      write_now(sock, 'type' => 'auth', 'token' => bridge['token'])
      line = reader.next_line(TIMEOUT)
      ok = line && (JSON.parse(line) rescue nil)
      return [:refused, ''] unless ok.is_a?(Hash) && ok['type'] == 'ok'
      @lock.synchronize { @withheld = withheld }
      write_now(sock, Protocol.hello('sketchup', @app_version, withheld))
      conn = Connection.new(sock)
      @lock.synchronize { @conn = conn }
      set_status('connected')
      first = true
      loop do
        line = reader.next_line(nil)
        break if line.nil?
        if line.include?('"type"') && (msg = hub_error(line))
          return [:replaced] if msg['code'] == 'replaced'
          return [:refused, msg['message'].to_s] if first
          next
        end
        first = false
        @on_request.call(line, conn)
      end
      first ? [:failed] : [:served]
    rescue IOError, SystemCallError, SocketError
      [:failed]
    ensure
      @lock.synchronize do
        @conn.close if @conn
        @conn = nil
        sock.close if sock && !sock.closed?
        @sock = nil
      end
    end

    def hub_error(line)
      v = JSON.parse(line)
      v.is_a?(Hash) && v['type'] == 'error' ? v : nil
    rescue JSON::ParserError
      nil
    end

    def write_now(sock, value)
      data = JSON.generate(value) + "\n"
      until data.empty?
        raise IOError, 'write timed out' unless IO.select(nil, [sock], nil, TIMEOUT)
        n = sock.write_nonblock(data, exception: false)
        next if n == :wait_writable
        data = data.byteslice(n..-1)
      end
    end
  end

  # Lines from the hub: at most 2 MiB without a line break; a longer one
  # ends the connection (nil, as at the end of input).
  class LineReader
    def initialize(sock)
      @sock = sock
      @buf = ''.b
    end

    def next_line(timeout)
      deadline = timeout && Process.clock_gettime(Process::CLOCK_MONOTONIC) + timeout
      loop do
        if (i = @buf.index("\n"))
          line = @buf.byteslice(0, i)
          @buf = @buf.byteslice(i + 1..-1)
          line = line.byteslice(0, line.bytesize - 1) if line.end_with?("\r")
          return nil if line.bytesize > Protocol::MAX_LINE
          return line.force_encoding(Encoding::UTF_8)
        end
        # One byte over the limit may still be the carriage return.
        over = @buf.bytesize - Protocol::MAX_LINE
        return nil if over > 1 || (over == 1 && !@buf.end_with?("\r"))
        left = deadline && deadline - Process.clock_gettime(Process::CLOCK_MONOTONIC)
        return nil if left && left <= 0
        return nil unless IO.select([@sock], nil, nil, left)
        chunk = @sock.read_nonblock(65_536, exception: false)
        next if chunk == :wait_readable
        return nil if chunk.nil?
        @buf << chunk
      end
    end
  end
end
