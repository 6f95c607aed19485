# render_scenes: SketchUp's own pictures of the model's scenes (its view
# drawn to a PNG of the asked size), a few at a time. The pictures of one
# answer stay below what one line to the helper may carry; the rest come
# with a later offset.
require 'base64'
require 'ombix_arvel/protocol'

module OmbixArvel
  module Render
    # Base64 characters one answer may carry in all, and one picture.
    BUDGET = 1_800_000
    ONE = 2_000_000

    module_function

    def run(cad, a)
      all = cad.scene_names
      names = a['scenes'] || all
      missing = names - all
      raise Protocol::Failure.new('not_found', "no scene #{missing.first} in this model") unless missing.empty?
      width = (a['width'] || 1600).to_i
      height = (a['height'] || 900).to_i
      images = []
      used = 0
      names.drop((a['offset'] || 0).to_i).first((a['limit'] || 4).to_i).each do |name|
        png = cad.picture(name, width, height)
        raise Protocol::Failure.new('geometry_failed', "SketchUp could not draw the scene #{name}") unless png
        text = Base64.strict_encode64(png)
        if text.length > ONE || (images.empty? && text.length > BUDGET)
          raise Protocol::Failure.new('invalid_args', "width: the picture of #{name} is too large to send; ask for a smaller one")
        end
        break if used + text.length > BUDGET
        used += text.length
        images << { 'scene' => name, 'width' => width, 'height' => height, 'png' => text }
      end
      { 'images' => images, 'total' => names.length }
    end
  end
end
