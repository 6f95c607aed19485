# The model library as the helper leaves it: index.json names, per model, the
# local file for each CAD program. A missing entry, file or pinned digest
# means the call's own parts are drawn instead.
require 'ombix_arvel/materials'

module OmbixArvel
  module Models
    module_function

    # {path:, size_m:} of the library model `id` for `app`, or nil.
    def lookup(index_path, id, app, pin = nil)
      index = Materials.read_index(index_path)
      return nil unless index && id.is_a?(String)
      entry = index['models'].is_a?(Hash) ? index['models'][id] : nil
      return nil unless entry.is_a?(Hash) && entry['files'].is_a?(Hash)
      path = entry['files'][app]
      return nil unless path.is_a?(String) && File.file?(path)
      return nil if pin.is_a?(String) && !pin.empty? && entry['sha256'] != pin
      size = entry['size_m']
      size = nil unless size.is_a?(Array) && size.length == 3 && size.all? { |n| n.is_a?(Numeric) && n > 0 }
      { path: path, size_m: size }
    end
  end
end
