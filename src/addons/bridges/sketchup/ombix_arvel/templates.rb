# The styles finish_model knows: per style, the floor colour of each room
# type. A style the add-on does not know is drawn as "modern".
module OmbixArvel
  module Templates
    DEFAULT = 'modern'.freeze
    PALETTES = {
      'modern' => { 'kitchen' => '#d8d8d2', 'bathroom' => '#e4ecef', 'bedroom' => '#c9b79c', 'living' => '#bfae96',
                    nil => '#e6e6e6' },
      'classic' => { 'kitchen' => '#c9b08a', 'bathroom' => '#d8cfc0', 'bedroom' => '#9b6b43', 'living' => '#8b5a3c',
                     nil => '#d9cbb4' }
    }.freeze

    module_function

    def style(name)
      PALETTES.key?(name) ? name : DEFAULT
    end

    def floor(style, type)
      palette = PALETTES.fetch(style(style))
      palette[type] || palette[nil]
    end
  end
end
