# The shapes of the building elements, in millimetres with z up, before
# they become SketchUp geometry: each solid is a list of prisms (an outline
# in 3-D pushed a distance along a direction) or, for a hip roof, closed
# faces. Each shape also gives what it measures (lengths, areas, volumes),
# which the take-off reports, and the box it fills. Nothing here calls
# SketchUp.
module OmbixArvel
  module Structure
    RAIL = 50.0

    module_function

    def prism(outline, dir, dist)
      { outline: outline, dir: dir, dist: dist }
    end

    # An outline on the plane z, pushed up by height.
    def extrude(pts, z, height)
      prism(pts.map { |p| [p[0], p[1], z] }, [0.0, 0.0, 1.0], height)
    end

    # The rectangle around a centre line from s to e, width wide.
    def band(s, e, width)
      len = Math.hypot(e[0] - s[0], e[1] - s[1])
      n = [-(e[1] - s[1]) / len, (e[0] - s[0]) / len]
      t = width / 2.0
      [[s[0] + n[0] * t, s[1] + n[1] * t], [e[0] + n[0] * t, e[1] + n[1] * t],
       [e[0] - n[0] * t, e[1] - n[1] * t], [s[0] - n[0] * t, s[1] - n[1] * t]]
    end

    # The rectangle width by depth around a centre, turned by degrees.
    def rectangle(c, width, depth, degrees)
      a = degrees * Math::PI / 180
      [[-1, -1], [1, -1], [1, 1], [-1, 1]].map do |sx, sy|
        x = sx * width / 2.0
        y = sy * depth / 2.0
        [c[0] + x * Math.cos(a) - y * Math.sin(a), c[1] + x * Math.sin(a) + y * Math.cos(a)]
      end
    end

    def plan_area(pts)
      signed_area(pts).abs
    end

    # Positive when the outline runs anticlockwise.
    def signed_area(pts)
      sum = 0.0
      pts.each_with_index do |p, i|
        q = pts[(i + 1) % pts.length]
        sum += p[0] * q[1] - q[0] * p[1]
      end
      sum / 2
    end

    def perimeter(pts, closed = true)
      segs = pts.each_cons(2).to_a
      segs << [pts[-1], pts[0]] if closed
      segs.sum { |a, b| Math.hypot(b[0] - a[0], b[1] - a[1]) }
    end

    # The area of a polygon in 3-D (Newell's method).
    def area3(pts)
      Math.sqrt(normal3(pts).sum { |c| c * c }) / 2
    end

    def volume_of(shape)
      v = shape[:prisms].to_a.sum { |p| area3(p[:outline]) * p[:dist] }
      v + (shape[:faces] ? mesh_volume(shape[:faces]) : 0.0)
    end

    # The volume that closed faces, each listed anticlockwise seen from
    # outside, enclose.
    def mesh_volume(faces)
      faces.sum do |f|
        o = f[0]
        f.each_cons(2).drop(1).sum do |b, c|
          a = o
          a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0])
        end
      end.abs / 6.0
    end

    def box_of(points)
      xs = points.map { |p| p[0] }
      ys = points.map { |p| p[1] }
      zs = points.map { |p| p[2] }
      { 'min' => { 'x' => xs.min, 'y' => ys.min, 'z' => zs.min }, 'max' => { 'x' => xs.max, 'y' => ys.max, 'z' => zs.max } }
    end

    def points_of(shape)
      pts = shape[:prisms].to_a.flat_map do |p|
        d = p[:dir].map { |c| c * p[:dist] }
        p[:outline] + p[:outline].map { |q| [q[0] + d[0], q[1] + d[1], q[2] + d[2]] }
      end
      pts + shape[:faces].to_a.flatten(1)
    end

    # The shape with its volume and bounds filled in.
    def finish(shape)
      shape[:volume] = volume_of(shape)
      shape[:bounds] = box_of(points_of(shape))
      shape
    end

    # --- the elements --------------------------------------------------------

    def wall(s, e, base, height, thickness)
      finish(prisms: [extrude(band(s, e, thickness), base, height)])
    end

    def slab(pts, top, thickness, railing = nil)
      prisms = [extrude(pts, top - thickness, thickness)]
      rails = 0.0
      if railing
        # Railings stand on the slab, along the inner side of their edges.
        inward = signed_area(pts) >= 0 ? 1.0 : -1.0
        railing[:edges].uniq.each do |i|
          a = pts[i]
          b = pts[(i + 1) % pts.length]
          next if a == b
          len = Math.hypot(b[0] - a[0], b[1] - a[1])
          k = inward * RAIL / 2 / len
          off = [-(b[1] - a[1]) * k, (b[0] - a[0]) * k]
          prisms << extrude(band([a[0] + off[0], a[1] + off[1]], [b[0] + off[0], b[1] + off[1]], RAIL), top, railing[:height])
          rails += Math.hypot(b[0] - a[0], b[1] - a[1])
        end
      end
      finish(prisms: prisms, rail_length: rails)
    end

    def column(c, width, depth, base, height, degrees)
      finish(prisms: [extrude(rectangle(c, width, depth, degrees), base, height)])
    end

    def beam(s, e, width, depth, top)
      finish(prisms: [extrude(band(s, e, width), top - depth, depth)])
    end

    def footing(pts, top, depth)
      finish(prisms: [extrude(pts, top - depth, depth)])
    end

    # A roof over its outline from the eaves at base: flat, a gable or a
    # shed of the given thickness, or a hip as the solid under its four
    # slopes. ridge: the axis the ridge runs along (for a shed, the one it
    # rises along); the longer side of the outline when not given.
    def roof(type, pts, base, pitch, thickness, ridge)
      return finish(prisms: [extrude(pts, base, thickness)], top_area: plan_area(pts)) if type == 'flat'
      xs = pts.map { |p| p[0] }
      ys = pts.map { |p| p[1] }
      x0, x1, y0, y1 = xs.min, xs.max, ys.min, ys.max
      ridge ||= (x1 - x0) >= (y1 - y0) ? 'x' : 'y'
      tan = Math.tan(pitch * Math::PI / 180)
      cos = Math.cos(pitch * Math::PI / 180)
      # Work along (u across the ridge, w along it), then map back to x, y.
      u0, u1, w0, w1 = ridge == 'x' ? [y0, y1, x0, x1] : [x0, x1, y0, y1]
      at = ->(u, w, z) { ridge == 'x' ? [w, u, z] : [u, w, z] }
      span = u1 - u0
      length = w1 - w0
      tv = thickness / cos
      case type
      when 'gable'
        h = span / 2 * tan
        top = u0 + span / 2
        section = [[u0, base], [top, base + h], [u1, base]]
        if h > tv
          # A shell: the inner slopes run tv below the outer ones.
          d = tv / tan
          section += [[u1 - d, base], [top, base + h - tv], [u0 + d, base]]
        end
        slope = span / cos * length
      when 'shed'
        # Rises along the ridge axis: the section runs across it.
        h = length * tan
        outline = [at.call(u0, w0, base), at.call(u0, w1, base + h), at.call(u0, w1, base + h + tv), at.call(u0, w0, base + tv)]
        dir = ridge == 'x' ? [0.0, 1.0, 0.0] : [1.0, 0.0, 0.0]
        return finish(prisms: [prism(outline, dir, span)], top_area: span * length / cos)
      else # hip
        h = span / 2 * tan
        inset = [span / 2, length / 2].min
        r0 = w0 + inset
        r1 = w1 - inset
        mid = u0 + span / 2
        a = at.call(u0, w0, base)
        b = at.call(u0, w1, base)
        c = at.call(u1, w1, base)
        d = at.call(u1, w0, base)
        p = at.call(mid, r0, base + h)
        q = at.call(mid, r1, base + h)
        faces = [[a, d, c, b]]
        faces += if r1 > r0
                   [[a, b, q, p], [c, d, p, q], [b, c, q], [d, a, p]]
                 else
                   [[a, b, p], [c, d, p], [b, c, p], [d, a, p]]
                 end
        faces = orient_outward(faces)
        top = faces.drop(1).sum { |f| area3(f) }
        return finish(faces: faces, top_area: top)
      end
      outline = section.map { |u, z| at.call(u, w0, z) }
      dir = ridge == 'x' ? [1.0, 0.0, 0.0] : [0.0, 1.0, 0.0]
      finish(prisms: [prism(outline, dir, length)], top_area: slope)
    end

    # Each face turned so that its normal points away from the centre.
    def orient_outward(faces)
      pts = faces.flatten(1)
      c = (0..2).map { |k| pts.sum { |p| p[k] } / pts.length }
      faces.map do |f|
        n = normal3(f)
        m = (0..2).map { |k| f.sum { |p| p[k] } / f.length }
        (0..2).sum { |k| n[k] * (m[k] - c[k]) } < 0 ? f.reverse : f
      end
    end

    # Newell's normal of a polygon, twice its area long.
    def normal3(f)
      nx = ny = nz = 0.0
      f.each_with_index do |p, i|
        q = f[(i + 1) % f.length]
        nx += (p[1] - q[1]) * (p[2] + q[2])
        ny += (p[2] - q[2]) * (p[0] + q[0])
        nz += (p[0] - q[0]) * (p[1] + q[1])
      end
      [nx, ny, nz]
    end

    # A stair as solid flights: each flight's stepped side profile pushed
    # across its width. Straight: one flight of all the risers; L- and
    # U-shaped: the risers split in two flights with a landing between,
    # the second turning to `turn` (by a right angle, or back for a U).
    def stair(type, origin, base, degrees, turn, width, rise, risers, going)
      r = rise / risers
      a = degrees * Math::PI / 180
      d = [Math.cos(a), Math.sin(a)]
      side = turn == 'right' ? -1.0 : 1.0
      l = [-d[1] * side, d[0] * side]
      prisms = []
      if type == 'straight'
        prisms << flight(origin, d, width, base, 0.0, risers, r, going)
        run = risers * going
        treads = risers
      else
        n1 = (risers + 1) / 2
        n2 = risers - n1
        h1 = n1 * r
        prisms << flight(origin, d, width, base, 0.0, n1, r, going)
        far = [origin[0] + d[0] * n1 * going, origin[1] + d[1] * n1 * going]
        if type == 'l_shaped'
          land = [[far[0] - l[0] * width / 2, far[1] - l[1] * width / 2]]
          land << [land[0][0] + d[0] * width, land[0][1] + d[1] * width]
          land << [land[1][0] + l[0] * width, land[1][1] + l[1] * width]
          land << [land[0][0] + l[0] * width, land[0][1] + l[1] * width]
          start = [far[0] + d[0] * width / 2 + l[0] * width / 2, far[1] + d[1] * width / 2 + l[1] * width / 2]
          prisms << extrude(land, base, h1)
          prisms << flight(start, l, width, base, h1, n2, r, going) if n2 > 0
        else
          land = [[far[0] - l[0] * width / 2, far[1] - l[1] * width / 2]]
          land << [land[0][0] + d[0] * width, land[0][1] + d[1] * width]
          land << [land[1][0] + l[0] * 2 * width, land[1][1] + l[1] * 2 * width]
          land << [land[0][0] + l[0] * 2 * width, land[0][1] + l[1] * 2 * width]
          start = [far[0] + l[0] * width, far[1] + l[1] * width]
          prisms << extrude(land, base, h1)
          prisms << flight(start, [-d[0], -d[1]], width, base, h1, n2, r, going) if n2 > 0
        end
        run = risers * going + width
        treads = risers
      end
      finish(prisms: prisms, riser: r, treads: treads, run: run)
    end

    # One flight: its profile on the right-hand side of the walking line
    # (seen along dir), pushed to the left across the width. The steps
    # start at h0 above base; the block stands on base.
    def flight(o, dir, width, base, h0, n, r, g)
      left = [-dir[1], dir[0]]
      s = [o[0] - left[0] * width / 2, o[1] - left[1] * width / 2]
      at = ->(u, z) { [s[0] + dir[0] * u, s[1] + dir[1] * u, base + z] }
      profile = [at.call(0, 0)]
      n.times do |i|
        profile << at.call(i * g, h0 + (i + 1) * r)
        profile << at.call((i + 1) * g, h0 + (i + 1) * r)
      end
      profile << at.call(n * g, 0)
      prism(profile, [left[0], left[1], 0.0], width)
    end
  end
end
