// What the stand-in add-in puts in the "result" of a successful answer.
//
// Given the protocol schema document (--schema), the result of each tool is
// the smallest value its result schema admits: every required member, the
// fewest list items, the first allowed value, a text that fits the pattern.
// Without the document the add-in falls back to small results of its own that
// look like a CAD program's; those are only as right as the schema lets them
// be, so tests that check answers against the schema give it.

export const ToolNames = [
  'create_level', 'create_wall', 'add_opening', 'create_room', 'add_dimension', 'list_entities',
  'get_geometry_summary', 'undo', 'export', 'create_roof', 'create_stair', 'create_slab',
  'place_component', 'finish_model', 'apply_material', 'create_layer', 'draw_polyline', 'draw_circle',
  'add_text', 'add_hatch', 'query_drawing', 'modify_entities', 'delete_entities', 'render_scenes',
  'takeoff', 'classify', 'create_column', 'create_beam', 'create_footing',
];

export const AppNames = ['sketchup', 'rhino', 'autocad', 'revit'];

// Tools that add one thing to the model answer with the new entity's id.
const creates = {
  create_level: 'level', create_wall: 'wall', add_opening: 'opening', create_room: 'room',
  add_dimension: 'dimension', create_roof: 'roof', create_stair: 'stair', create_slab: 'slab',
  place_component: 'component', create_layer: 'layer', draw_polyline: 'polyline', draw_circle: 'circle',
  add_text: 'text', add_hatch: 'hatch', create_column: 'column', create_beam: 'beam', create_footing: 'footing',
};

function count(args, name) {
  return Array.isArray(args && args[name]) ? args[name].length : 0;
}

function fallbackResult(tool, args, n) {
  if (creates[tool]) return { id: `${creates[tool]}-${n}` };
  switch (tool) {
    case 'list_entities':
    case 'query_drawing':
      return { entities: [] };
    case 'get_geometry_summary':
      return { entityCount: 0 };
    case 'undo':
      return { undone: typeof args.steps === 'number' ? Math.trunc(args.steps) : 1 };
    case 'export':
      return { path: `model-${n}.${typeof args.format === 'string' ? args.format : 'skp'}` };
    case 'apply_material':
      return { applied: count(args, 'ids') };
    case 'modify_entities':
      return { modified: count(args, 'ids') };
    case 'delete_entities':
      return { deleted: count(args, 'ids') };
    case 'classify':
      return { classified: count(args, 'ids') };
    case 'render_scenes':
      return { scenes: [] };
    case 'takeoff':
      return { items: [] };
    default:
      return {};
  }
}

export class Results {
  // `document` is the parsed protocol schema, or null.
  constructor(document) {
    this.schemas = new Map();
    this.n = 0;
    if (document && Array.isArray(document.tools)) {
      for (const t of document.tools) {
        if (t && typeof t.name === 'string' && t.result && typeof t.result === 'object') {
          this.schemas.set(t.name, t.result);
        }
      }
    }
  }

  for(tool, args) {
    this.n++;
    const schema = this.schemas.get(tool);
    if (schema) return sample(schema, 0);
    return fallbackResult(tool, args || {}, this.n);
  }
}

// The smallest value that a schema node admits, for the subset of keywords
// the protocol schema uses.
export function sample(node, depth) {
  if (!node || typeof node !== 'object' || Array.isArray(node) || depth > 32) return null;
  if ('const' in node) return node.const;
  if (Array.isArray(node.enum) && node.enum.length) return node.enum[0];
  if (Array.isArray(node.anyOf)) {
    const branch = node.anyOf.find((b) => b && typeof b === 'object' && !Array.isArray(b));
    return branch ? sample(branch, depth + 1) : null;
  }
  let type = typeof node.type === 'string' ? node.type : null;
  if (!type) type = node.properties || node.required ? 'object' : node.items ? 'array' : null;
  switch (type) {
    case 'object': {
      const out = {};
      const props = node.properties && typeof node.properties === 'object' ? node.properties : {};
      const required = Array.isArray(node.required) ? node.required.filter((r) => typeof r === 'string') : [];
      for (const name of required) {
        let sub = props[name];
        if (!sub && node.additionalProperties && typeof node.additionalProperties === 'object') {
          sub = node.additionalProperties;
        }
        out[name] = sub ? sample(sub, depth + 1) : {};
      }
      return out;
    }
    case 'array': {
      const n = typeof node.minItems === 'number' && node.minItems > 0 ? node.minItems : 0;
      const items = node.items && typeof node.items === 'object' ? node.items : {};
      return Array.from({ length: n }, () => sample(items, depth + 1));
    }
    case 'string':
      return sampleText(node);
    case 'integer':
      return sampleNumber(node, true);
    case 'number':
      return sampleNumber(node, false);
    case 'boolean':
      return false;
    case 'null':
      return null;
    default:
      return {};
  }
}

function sampleNumber(node, whole) {
  const num = (k) => (typeof node[k] === 'number' ? node[k] : null);
  let lo = num('minimum');
  const exLo = num('exclusiveMinimum');
  let hi = num('maximum');
  const exHi = num('exclusiveMaximum');
  if (exLo !== null) {
    const above = whole ? Math.floor(exLo) + 1 : exLo + 1;
    lo = lo === null ? above : Math.max(lo, above);
  }
  if (exHi !== null) {
    const below = whole ? Math.ceil(exHi) - 1 : exHi - 1;
    hi = hi === null ? below : Math.min(hi, below);
  }
  let v = 0;
  if (lo !== null && v < lo) v = whole ? Math.ceil(lo) : lo;
  if (hi !== null && v > hi) v = whole ? Math.floor(hi) : hi;
  if (!whole && exLo !== null && v <= exLo) v = (exLo + (exHi !== null ? exHi : exLo + 2)) / 2;
  return v;
}

// Texts that the protocol's patterns are made for: identifiers, colours,
// digests, Base64, file names.
const candidates = ['a', 'a1', 'id-1', 'A', '1', '#000000', '0'.repeat(64), 'AAAA', 'a.b', 'a b', 'mm', 'x'];

function sampleText(node) {
  const min = typeof node.minLength === 'number' ? node.minLength : 0;
  const max = typeof node.maxLength === 'number' ? node.maxLength : Infinity;
  const re = typeof node.pattern === 'string' ? compile(node.pattern) : null;
  const fits = (s) => [...s].length >= min && [...s].length <= max && (!re || re.test(s));
  for (const c of candidates) {
    const padded = c.length < min ? c + c[c.length - 1].repeat(min - c.length) : c;
    if (fits(padded)) return padded;
  }
  return 'a'.repeat(Math.max(1, Math.min(min, 64)));
}

// The schema's patterns are written for RE2; the forms they use read the same
// in JavaScript with the "u" flag once \x{hhhh} is spelled \u{hhhh}.
function compile(pattern) {
  const js = pattern.replace(/\\x\{([0-9A-Fa-f]+)\}/g, '\\u{$1}');
  for (const flags of ['u', '']) {
    try {
      return new RegExp(js, flags);
    } catch {
      // try the next spelling
    }
  }
  return null;
}
