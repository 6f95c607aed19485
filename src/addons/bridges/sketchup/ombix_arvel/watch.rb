# Finding the helper: bridge.json in the first of the state folders that
# holds one, read again before every attempt, and a look at whether it has
# changed so that a wait for the next attempt can end early.
require 'json'

module OmbixArvel
  module Watch
    FOLDERS = ['Ombix App', 'Ombix Arvel', 'Ombix CAD'].freeze
    LOOPBACK = %w[127.0.0.1 localhost].freeze

    module_function

    # The state base: %LOCALAPPDATA%, else <home>\AppData\Local (on a Mac
    # <home>/Library/Application Support).
    def state_base(env = ENV, mac = false)
      base = env['LOCALAPPDATA'].to_s
      return base unless base.empty?
      home = env['USERPROFILE'].to_s
      home = env['HOME'].to_s if home.empty?
      mac ? File.join(home, 'Library', 'Application Support') : File.join(home, 'AppData', 'Local')
    end

    def bridge_path(base)
      paths = FOLDERS.map { |f| File.join(base, f, 'bridge.json') }
      paths.find { |p| File.file?(p) } || paths.first
    end

    # [bridge, nil] with the members the add-on uses, or [nil, status]:
    # "helper not running" when there is no usable file, "refused" when it
    # names a host off this computer.
    def read_bridge(base)
      text = File.read(bridge_path(base))
      b = JSON.parse(text)
      return [nil, 'helper not running'] unless b.is_a?(Hash)
      return [nil, 'refused'] unless LOOPBACK.include?(b['host'])
      return [nil, 'helper not running'] unless b['port'].is_a?(Integer) && b['token'].is_a?(String) && !b['token'].empty?
      [b, nil]
    rescue SystemCallError, IOError, JSON::ParserError, EncodingError
      [nil, 'helper not running']
    end

    # What tells one bridge file from the next: its path and bytes.
    def signature(base)
      path = bridge_path(base)
      [path, File.binread(path)]
    rescue SystemCallError, IOError
      [path, nil]
    end
  end
end
