# The syntax gate: every .rb of the add-on must parse with Ruby 2.5's grammar
# (SketchUp 2020's Ruby), and the loader also with Ruby 2.0's, so that an
# older SketchUp can show why the add-on does not run. The parser's own
# command exits 0 on errors, so the library is asked directly and any
# diagnostic fails. Usage: ruby syntax_gate.rb <folder or file>...
require 'parser/ruby20'
require 'parser/ruby25'

def diagnostics(path, grammar)
  found = []
  parser = grammar.new
  parser.diagnostics.all_errors_are_fatal = false
  parser.diagnostics.ignore_warnings = false
  parser.diagnostics.consumer = ->(d) { found << d.render.join("\n") }
  buffer = Parser::Source::Buffer.new(path, source: File.read(path, encoding: 'UTF-8'))
  begin
    parser.parse(buffer)
  rescue Parser::SyntaxError => e
    found << e.message
  end
  found
end

files = ARGV.flat_map { |a| File.directory?(a) ? Dir.glob(File.join(a, '**', '*.rb')).sort : [a] }
abort 'syntax gate: no Ruby files given' if files.empty?
bad = 0
files.each do |f|
  grammars = [Parser::Ruby25]
  grammars << Parser::Ruby20 if File.basename(f) == 'ombix_arvel.rb'
  grammars.each do |g|
    found = diagnostics(f, g)
    next if found.empty?
    bad += 1
    warn "#{f} (#{g.name}):\n  #{found.join("\n  ")}"
  end
end
puts "#{files.length} file(s) checked"
exit(bad.zero? ? 0 : 1)
