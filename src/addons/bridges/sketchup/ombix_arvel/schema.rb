# The protocol schema check: the helper writes cad-protocol.schema.json beside
# this file, and every request is checked against it here before anything
# runs, the same way the helper checks it (the same twenty keywords, the first
# breach in the same order, lengths in code points, numbers as doubles), so
# that both sides report one breach alike.
require 'json'

module OmbixArvel
  module Schema
    KEYWORDS = %w[type properties required additionalProperties items minItems maxItems enum const
                  minimum maximum exclusiveMinimum exclusiveMaximum minLength maxLength pattern
                  anyOf description title default].freeze

    # One breach: where (a.b[2].c) and what.
    Violation = Struct.new(:path, :message) do
      def text
        path.empty? ? message : "#{path}: #{message}"
      end
    end

    @patterns = {}
    @patterns_lock = Mutex.new

    module_function

    # The first breach of value against node, or nil.
    def check(value, node, path = '')
      return nil unless node.is_a?(Hash)
      node.each_key do |k|
        return Violation.new(path, "schema uses unsupported keyword #{quote(k)}") unless KEYWORDS.include?(k)
      end
      any = node['anyOf']
      return check_any_of(value, any, path) if any.is_a?(Array)

      type = node['type']
      if type.is_a?(String)
        kind = kind_of(value)
        ok = kind == type || (type == 'number' && kind == 'integer')
        return Violation.new(path, "must be #{type}") unless ok
      end
      if node.key?('const') && !equal(value, node['const'])
        return Violation.new(path, "must be #{plain(node['const'])}")
      end
      enum = node['enum']
      if enum.is_a?(Array) && enum.none? { |e| equal(value, e) }
        return Violation.new(path, 'is not an allowed value')
      end

      case kind_of(value)
      when 'integer', 'number' then check_number(value.to_f, node, path)
      when 'object' then check_object(value, node, path)
      when 'array' then check_array(value, node, path)
      when 'string' then check_string(value, node, path)
      end
    end

    def check_number(d, node, path)
      lim = limit(node, 'minimum')
      return Violation.new(path, "must be at least #{short(lim)}") if lim && d < lim
      lim = limit(node, 'maximum')
      return Violation.new(path, "must be at most #{short(lim)}") if lim && d > lim
      lim = limit(node, 'exclusiveMinimum')
      return Violation.new(path, "must be greater than #{short(lim)}") if lim && d <= lim
      lim = limit(node, 'exclusiveMaximum')
      return Violation.new(path, "must be less than #{short(lim)}") if lim && d >= lim
      nil
    end

    def check_object(obj, node, path)
      req = node['required']
      if req.is_a?(Array)
        req.select { |r| r.is_a?(String) }.sort.each do |name|
          return Violation.new(member_path(path, name), 'is required') unless obj.key?(name)
        end
      end
      props = node['properties'].is_a?(Hash) ? node['properties'] : {}
      extra = node['additionalProperties']
      obj.keys.sort.each do |name|
        sub = member_path(path, name)
        if props[name].is_a?(Hash)
          v = check(obj[name], props[name], sub)
        elsif extra == false
          v = Violation.new(sub, 'is not allowed')
        elsif extra.is_a?(Hash)
          v = check(obj[name], extra, sub)
        end
        return v if v
      end
      nil
    end

    def check_array(list, node, path)
      lim = limit(node, 'minItems')
      return Violation.new(path, 'has too few items') if lim && list.length < lim
      lim = limit(node, 'maxItems')
      return Violation.new(path, 'has too many items') if lim && list.length > lim
      items = node['items']
      return nil unless items.is_a?(Hash)
      list.each_with_index do |item, i|
        v = check(item, items, "#{path}[#{i}]")
        return v if v
      end
      nil
    end

    def check_string(text, node, path)
      min = limit(node, 'minLength')
      max = limit(node, 'maxLength')
      if min || max
        len = code_points(text)
        return Violation.new(path, 'is too short') if min && len < min
        return Violation.new(path, 'is too long') if max && len > max
      end
      pat = node['pattern']
      return nil unless pat.is_a?(String)
      re = pattern(pat)
      return Violation.new(path, 'schema pattern is invalid') unless re
      return Violation.new(path, 'has the wrong format') unless re.match?(valid_utf8(text))
      nil
    end

    def check_any_of(value, branches, path)
      remembered = nil
      branches.each do |b|
        return nil unless b.is_a?(Hash)
        return nil if check(value, b, path).nil?
        remembered ||= b if value.is_a?(Hash) && discriminates(b, value)
      end
      return check(value, remembered, path) if remembered
      Violation.new(path, 'matches none of the allowed shapes')
    end

    # Whether a branch is the one an object means: every const property of
    # the branch (but "v" and "ok") is present with that value, and there is
    # at least one.
    def discriminates(branch, obj)
      any = branch['anyOf']
      return any.any? { |b| b.is_a?(Hash) && discriminates(b, obj) } if any.is_a?(Array)
      props = branch['properties']
      return false unless props.is_a?(Hash)
      seen = false
      props.each do |name, sub|
        next if name == 'v' || name == 'ok'
        next unless sub.is_a?(Hash) && sub.key?('const')
        return false unless obj.key?(name) && equal(obj[name], sub['const'])
        seen = true
      end
      seen
    end

    def limit(node, key)
      n = node[key]
      n.is_a?(Numeric) ? n.to_f : nil
    end

    def member_path(path, name)
      path.empty? ? name : "#{path}.#{name}"
    end

    def kind_of(v)
      case v
      when nil then 'null'
      when true, false then 'boolean'
      when Integer then 'integer'
      when Float then v.finite? && v == v.floor ? 'integer' : 'number'
      when Hash then 'object'
      when Array then 'array'
      when String then 'string'
      else 'unknown'
      end
    end

    # Texts are counted in code points; a byte that is not UTF-8 counts as one.
    def code_points(text)
      s = text.dup.force_encoding(Encoding::UTF_8)
      return s.length if s.valid_encoding?
      s.scrub { |bad| '?' * bad.bytesize }.length
    end

    def valid_utf8(text)
      s = text.dup.force_encoding(Encoding::UTF_8)
      s.valid_encoding? ? s : s.scrub("\uFFFD")
    end

    # Values are equal when their canonical compact forms are (members in
    # byte order, numbers as doubles): 1 equals 1.0, "1" does not.
    def equal(a, b)
      canonical(a) == canonical(b)
    end

    def canonical(v)
      case v
      when Hash
        '{' + v.keys.sort.map { |k| JSON.generate(k) + ':' + canonical(v[k]) }.join(',') + '}'
      when Array then '[' + v.map { |e| canonical(e) }.join(',') + ']'
      when Numeric then short(v.to_f)
      when String then JSON.generate(v)
      else JSON.generate(v)
      end
    end

    def plain(v)
      case v
      when String then v
      when Numeric then short(v.to_f)
      when true, false then v.to_s
      else canonical(v)
      end
    end

    def quote(text)
      JSON.generate(text)
    end

    # The shortest digits that read back as the same double, in exponent form
    # when the decimal exponent is below -4 or at least 6 (1e+07, 0.5, 300).
    def short(d)
      return 'NaN' if d.nan?
      return(d < 0 ? '-Inf' : '+Inf') if d.infinite?
      return '0' if d.zero?
      sign = d < 0 ? '-' : ''
      m = d.abs.to_s.match(/\A(\d+)(?:\.(\d+))?(?:e([-+]\d+))?\z/)
      int, frac, e = m[1], m[2] || '', m[3].to_i
      digits = (int + frac).sub(/\A0+/, '')
      point = int.length + e - ((int + frac).length - (int + frac).sub(/\A0+/, '').length)
      digits = digits.sub(/0+\z/, '')
      digits = '0' if digits.empty?
      exp = point - 1
      if exp < -4 || exp >= 6
        mant = digits[0] + (digits.length > 1 ? '.' + digits[1..-1] : '')
        return format('%s%se%s%02d', sign, mant, exp < 0 ? '-' : '+', exp.abs)
      end
      if point <= 0
        "#{sign}0.#{'0' * -point}#{digits}"
      elsif point >= digits.length
        "#{sign}#{digits}#{'0' * (point - digits.length)}"
      else
        "#{sign}#{digits[0, point]}.#{digits[point..-1]}"
      end
    end

    # A schema pattern (RE2 syntax, found anywhere in the text) as a Ruby
    # expression: "^" and "$" anchor the whole text, not a line.
    def pattern(text)
      @patterns_lock.synchronize do
        return @patterns[text] if @patterns.key?(text)
        re = translate(text)
        @patterns[text] = re if re
        re
      end
    end

    def translate(text)
      out = +''
      in_class = false
      i = 0
      while i < text.length
        c = text[i]
        if c == '\\' && i + 1 < text.length
          out << c << text[i + 1]
          i += 2
          next
        end
        if in_class
          in_class = false if c == ']'
          out << c
        elsif c == '['
          in_class = true
          out << c
          if text[i + 1] == '^'
            i += 1
            out << '^'
          end
          if text[i + 1] == ']'
            i += 1
            out << ']'
          end
        elsif c == '^'
          out << '\\A'
        elsif c == '$'
          out << '\\z'
        else
          out << c
        end
        i += 1
      end
      Regexp.new(out)
    rescue RegexpError
      nil
    end
  end
end
