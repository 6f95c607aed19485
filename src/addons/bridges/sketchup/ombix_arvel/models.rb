# The model library as the helper leaves it: index.json names, per model, the
# local file for each CAD program. A missing entry, file or pinned digest
# means the call's own parts are drawn instead.
require 'json'

module OmbixArvel
  module Models
    module_function

    # {path:, size_m:} of the library model `id` for `app`, or nil.
    def lookup(index_path, id, app, pin = nil)
      return nil unless index_path.is_a?(String) && !index_path.empty? && id.is_a?(String)
      index = JSON.parse(File.read(index_path))
      entry = index.is_a?(Hash) && index['models'].is_a?(Hash) ? index['models'][id] : nil
      return nil unless entry.is_a?(Hash) && entry['files'].is_a?(Hash)
      path = entry['files'][app]
      return nil unless path.is_a?(String) && File.file?(path)
      return nil if pin.is_a?(String) && !pin.empty? && entry['sha256'] != pin
      size = entry['size_m']
      size = nil unless size.is_a?(Array) && size.length == 3 && size.all? { |n| n.is_a?(Numeric) && n > 0 }
      { path: path, size_m: size }
    rescue SystemCallError, IOError, JSON::ParserError, EncodingError
      nil
    end
  end
end
