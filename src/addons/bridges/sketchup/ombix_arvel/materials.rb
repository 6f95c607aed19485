# Materials: the material library's index.json (colours, values and textures
# by library id, with the aliases of the protocol's surface names), else the
# call's own colour.
require 'json'

module OmbixArvel
  module Materials
    COLOR = /\A#[0-9A-Fa-f]{6}\z/
    DEFAULT_COLOR = '#bfbfbf'.freeze

    module_function

    # A library's index.json as the helper wrote it, or nil.
    def read_index(index_path)
      return nil unless index_path.is_a?(String) && !index_path.empty?
      index = JSON.parse(File.read(index_path))
      index.is_a?(Hash) ? index : nil
    rescue SystemCallError, IOError, JSON::ParserError, EncodingError
      nil
    end

    # What to paint for one material of a call: {key:, name:, color: [r,g,b],
    # opacity:, texture:, texture_mm: [w,h], from: 'library' or 'call'}.
    def resolve(index, m)
      aliases = index && index['protocol_aliases'].is_a?(Hash) ? index['protocol_aliases'] : {}
      lib = m['library'] || (aliases[m['id']].is_a?(String) ? aliases[m['id']] : m['id'])
      entry = index && index['materials'].is_a?(Hash) ? index['materials'][lib] : nil
      if entry.is_a?(Hash) && entry['color'].is_a?(String) && COLOR.match?(entry['color'])
        out = { key: "ombix_#{lib}", name: entry['name'].is_a?(String) ? entry['name'] : lib,
                color: rgb(entry['color']), opacity: opacity(entry['opacity']), from: 'library' }
        tex = entry['texture']
        if tex.is_a?(Hash) && tex['path'].is_a?(String) && File.file?(tex['path']) &&
           tex['size_mm'].is_a?(Array) && tex['size_mm'].length == 2
          out[:texture] = tex['path']
          out[:texture_mm] = tex['size_mm']
        end
        return out
      end
      color = m['color'].is_a?(String) && COLOR.match?(m['color']) ? m['color'] : DEFAULT_COLOR
      { key: "ombix_#{m['id']}", name: m['name'] || m['id'], color: rgb(color), opacity: opacity(m['opacity']), from: 'call' }
    end

    def rgb(hex)
      [hex[1, 2].to_i(16), hex[3, 2].to_i(16), hex[5, 2].to_i(16)]
    end

    def opacity(v)
      v.is_a?(Numeric) && v > 0 && v <= 1 ? v.to_f : 1.0
    end
  end
end
