# The quantities page of the platform for this model: the site named in
# bridge.json when it is a safe web address, else the maker's site.
module OmbixArvel
  module Takeoff
    SITE = 'https://ombix.app'.freeze
    LOCAL_HOSTS = %w[localhost 127.0.0.1].freeze

    module_function

    # An origin counts when it is https://, or plain http:// to this computer
    # only (the host itself, any port), shorter than 300 characters and
    # without white space.
    def origin(text)
      return SITE unless text.is_a?(String) && text.length < 300 && text !~ /\s/
      o = text.sub(%r{/+\z}, '')
      return o if o.start_with?('https://') && o.length > 8
      if o.start_with?('http://')
        host = o[7..-1].split(%r{[/?#]}, 2).first.to_s
        host = host.sub(/:\d+\z/, '')
        return o if LOCAL_HOSTS.include?(host)
      end
      SITE
    end

    def quantities_url(bridge_origin, app = 'sketchup')
      "#{origin(bridge_origin)}/cad/quantities?app=#{app}"
    end
  end
end
