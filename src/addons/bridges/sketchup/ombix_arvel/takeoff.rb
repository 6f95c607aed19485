# Quantities: the take-off's items from the add-on's records (what each
# element measures, in millimetres, square and cubic millimetres, as the
# shapes gave it when it was drawn, less its openings), and the quantities
# page of the platform for this model: the site named in bridge.json when it
# is a safe web address, else the maker's site.
module OmbixArvel
  module Takeoff
    SITE = 'https://ombix.app'.freeze
    LOCAL_HOSTS = %w[localhost 127.0.0.1].freeze
    # What the take-off counts: the building's elements, not its levels,
    # tags, dimensions or drawing.
    ELEMENTS = %w[wall opening room slab roof stair column beam footing component].freeze
    # How a quantity changes with a scaling by f: f, f² or f³ (none: counts).
    POWER = { 'length' => 1, 'height' => 1, 'thickness' => 1, 'width' => 1, 'depth' => 1, 'perimeter' => 1,
              'rise' => 1, 'going' => 1, 'run' => 1, 'riserHeight' => 1, 'railingLength' => 1,
              'area' => 2, 'planArea' => 2, 'volume' => 3 }.freeze

    module_function

    # The items of the records in order (each with "count" 1), then the
    # classified entities the add-on did not draw.
    def items(records, others = [])
      out = records.select { |r| ELEMENTS.include?(r['kind']) }.map do |r|
        item = { 'id' => r['id'], 'kind' => r['category'] || (r['kind'] == 'opening' ? r['type'] : r['kind']) }
        item['name'] = r['name'] if r['name'].is_a?(String)
        item['quantities'] = { 'count' => 1 }.merge(r['q'] || {})
        item
      end
      out + others
    end

    def page(items, offset, limit)
      { 'items' => items.drop(offset).first(limit), 'total' => items.length }
    end

    # The quantities scaled by f.
    def scale(q, f)
      q.map { |k, v| [k, v * f**POWER.fetch(k, 0)] }.to_h
    end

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
