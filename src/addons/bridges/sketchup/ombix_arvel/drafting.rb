# Drawing in plan, in millimetres: polylines with their arcs as points,
# circles, texts and hatches; the query over what the add-on drew; and the
# moves, turns, scalings and mirrorings of modify_entities as 4x4 matrices
# (column by column, as Geom::Transformation takes them). Nothing here
# calls SketchUp.
require 'ombix_arvel/structure'

module OmbixArvel
  module Drafting
    # Degrees of arc per straight piece when an arc becomes points.
    ARC_STEP = 15.0
    LETTER = 0.6
    LINE = 1.5
    # What the query calls the add-on's kinds of entity.
    QUERY_KIND = { 'polyline' => 'polyline', 'circle' => 'circle', 'text' => 'text', 'dimension' => 'dimension',
                   'hatch' => 'hatch', 'component' => 'block', 'wall' => 'solid', 'slab' => 'solid', 'roof' => 'solid',
                   'stair' => 'solid', 'column' => 'solid', 'beam' => 'solid', 'footing' => 'solid' }.freeze

    module_function

    # The points of a polyline with every bulged segment (bulge = tan of a
    # quarter of its arc's angle, positive anticlockwise) as an arc of
    # short pieces; closed polylines end on their first point again.
    def polyline_points(pts, closed, bulges)
      segs = pts.each_cons(2).to_a
      segs << [pts[-1], pts[0]] if closed
      out = [pts[0]]
      segs.each_with_index do |(p, q), i|
        b = bulges ? bulges[i].to_f : 0.0
        out.concat(b.zero? ? [q] : arc(p, q, b).drop(1))
      end
      out
    end

    def arc(p, q, bulge)
      theta = 4 * Math.atan(bulge)
      c = Math.hypot(q[0] - p[0], q[1] - p[1])
      m = [(p[0] + q[0]) / 2, (p[1] + q[1]) / 2]
      left = [-(q[1] - p[1]) / c, (q[0] - p[0]) / c]
      off = c / 2 * Math.cos(theta / 2) / Math.sin(theta / 2)
      center = [m[0] + left[0] * off, m[1] + left[1] * off]
      r = Math.hypot(p[0] - center[0], p[1] - center[1])
      a0 = Math.atan2(p[1] - center[1], p[0] - center[0])
      n = [(theta.abs * 180 / Math::PI / ARC_STEP).ceil, 2].max
      pts = (0..n).map { |i| a = a0 + theta * i / n; [center[0] + r * Math.cos(a), center[1] + r * Math.sin(a)] }
      pts[-1] = q
      pts
    end

    def length(pts)
      pts.each_cons(2).sum { |a, b| Math.hypot(b[0] - a[0], b[1] - a[1]) }
    end

    def plan_box(pts, z)
      xs = pts.map { |p| p[0] }
      ys = pts.map { |p| p[1] }
      { 'min' => { 'x' => xs.min, 'y' => ys.min, 'z' => z }, 'max' => { 'x' => xs.max, 'y' => ys.max, 'z' => z } }
    end

    # The plan box of a text: its lines LETTER of the height wide per letter
    # and LINE of it apart, placed by the alignment and turned about the
    # insertion point.
    def text_box(pos, text, height, degrees, align, z)
      lines = text.split("\n")
      w = lines.map(&:length).max.to_i * LETTER * height
      x0 = { 'left' => 0.0, 'center' => -w / 2, 'right' => -w }.fetch(align)
      y0 = -(lines.length - 1) * LINE * height
      a = degrees * Math::PI / 180
      corners = [[x0, y0], [x0 + w, y0], [x0 + w, height], [x0, height]].map do |x, y|
        [pos[0] + x * Math.cos(a) - y * Math.sin(a), pos[1] + x * Math.sin(a) + y * Math.cos(a)]
      end
      plan_box(corners, z)
    end

    # The entities (records) a query finds: its kind ("any" for all the
    # drawing kinds), its layer, wholly inside the plan window.
    def query(records, kind, layer, within)
      records.select do |r|
        k = QUERY_KIND[r['kind']]
        next false unless k
        next false unless kind.nil? || kind == 'any' || kind == k
        next false if layer && r['layer'] != layer
        next true unless within
        b = r['bounds']
        b.is_a?(Hash) && b['min']['x'] >= within['min']['x'] && b['max']['x'] <= within['max']['x'] &&
          b['min']['y'] >= within['min']['y'] && b['max']['y'] <= within['max']['y']
      end
    end

    # --- transformations ----------------------------------------------------

    def identity
      [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    end

    # The matrix of one modify_entities action, in millimetres.
    def matrix(a)
      case a['action']
      when 'move', 'copy'
        v = a['vector']
        translate(identity, [v['x'].to_f, v['y'].to_f, v['z'].to_f])
      when 'rotate'
        t = a['angle'].to_f * Math::PI / 180
        about(a['base'], [Math.cos(t), Math.sin(t), -Math.sin(t), Math.cos(t)], 1.0)
      when 'scale'
        f = a['factor'].to_f
        about(a['base'], [f, 0.0, 0.0, f], f)
      when 'mirror'
        s = a['axis']['start']
        e = a['axis']['end']
        dx = e['x'].to_f - s['x'].to_f
        dy = e['y'].to_f - s['y'].to_f
        l = Math.hypot(dx, dy)
        ux = dx / l
        uy = dy / l
        about(s, [2 * ux * ux - 1, 2 * ux * uy, 2 * ux * uy, 2 * uy * uy - 1], 1.0)
      end
    end

    # The plan map [a, b, c, d] (x' = a x + c y, y' = b x + d y) about the
    # base point, z scaled by zf.
    def about(base, m, zf)
      bx = base['x'].to_f
      by = base['y'].to_f
      a, b, c, d = m
      [a, b, 0.0, 0.0, c, d, 0.0, 0.0, 0.0, 0.0, zf, 0.0,
       bx - (a * bx + c * by), by - (b * bx + d * by), 0.0, 1.0]
    end

    def translate(m, v)
      out = m.dup
      out[12] += v[0]
      out[13] += v[1]
      out[14] += v[2]
      out
    end

    def apply(m, p)
      x, y, z = p[0].to_f, p[1].to_f, p[2].to_f
      [m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
       m[2] * x + m[6] * y + m[10] * z + m[14]]
    end

    # The same matrix for lengths in another unit (mm to inches: 1 / 25.4).
    def in_units(m, k)
      out = m.dup
      out[12] *= k
      out[13] *= k
      out[14] *= k
      out
    end

    # The box around a box moved by m.
    def move_box(b, m)
      corners = [b['min'], b['max']].map { |c| [c['x'], c['y'], c['z']] }
      Structure.box_of([0, 1].product([0, 1], [0, 1]).map { |i, j, k| apply(m, [corners[i][0], corners[j][1], corners[k][2]]) })
    end

    # The scale of lengths under m (1 unless scaled).
    def factor(m)
      Math.sqrt((m[0] * m[5] - m[1] * m[4]).abs)
    end
  end
end
