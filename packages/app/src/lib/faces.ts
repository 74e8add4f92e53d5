// Module faces come from the content folders under "/content/": a small JSON description of
// how a module's card looks (the kind of gear it is drawn as, its colours, its printed line,
// how its controls are laid out and labelled, and an optional SVG panel beside the face
// file). A face is outside input: one that is missing or not understood leaves the plain
// card, and nothing here throws. Each face is fetched once per load.

/** How a card is drawn: a stomp box, an amplifier head or combo, a speaker cabinet or a rack unit. */
export type FaceStyle = 'pedal' | 'head' | 'combo' | 'cab' | 'rack';
export type Lettering = 'script' | 'bold' | 'plain';
export type FaceColour = 'body' | 'panel' | 'ink' | 'accent' | 'grille' | 'knob';

export interface Face {
  /** Absent: the plain card (a face that gives only a colour or an image). */
  style?: FaceStyle;
  /** The plain card's edge colour. */
  color?: string;
  image?: string;
  /** A line printed under the name, such as the kind of gear. */
  subtitle?: string;
  lettering?: Lettering;
  colours: Partial<Record<FaceColour, string>>;
  /** The SVG panel's address. */
  panel?: string;
  /** Control rows by parameter id; controls not named follow in a row of their own. */
  rows: string[][];
  /** Printed labels by parameter id; the control keeps its full name for assistive technology. */
  labels: Record<string, string>;
}

const styles: readonly string[] = ['pedal', 'head', 'combo', 'cab', 'rack'];
const letterings: readonly string[] = ['script', 'bold', 'plain'];
const colourNames: readonly string[] = ['body', 'panel', 'ink', 'accent', 'grille', 'knob'];
const hexColour = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;
const maxText = 40;
const maxRows = 8;
const maxIds = 32;

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const isText = (value: unknown, most = maxText): value is string => typeof value === 'string' && value.length > 0 && value.length <= most;

/** A file beside the face: plain segments below the face's folder, ending in the given kind. */
function besideFace(face: string, file: unknown, endings: readonly string[]): string | null {
  if (!isText(file, 200) || !endings.some((e) => file.toLowerCase().endsWith(e))) return null;
  const segments = file.split('/');
  if (segments.some((s) => s === '' || s === '.' || s === '..' || /[\\:?#%\u0000-\u001f]/.test(s))) return null;
  const slash = face.lastIndexOf('/');
  const folder = slash < 0 ? '' : face.slice(0, slash + 1);
  return `/content/${folder}${segments.map(encodeURIComponent).join('/')}`;
}

/** The face a content file describes, or null when it is not a face this page understands. */
export function parseFace(face: string, json: unknown): Face | null {
  if (!isRecord(json)) return null;
  const color = json.color ?? json.colour;
  // No prototype: a control whose id is "constructor" finds no label it was not given.
  const result: Face = { colours: {}, rows: [], labels: Object.create(null) as Record<string, string> };
  if (color !== undefined) {
    if (typeof color !== 'string' || !hexColour.test(color)) return null;
    result.color = color;
  }
  if (json.image !== undefined) {
    const image = besideFace(face, json.image, ['.svg', '.png', '.webp', '.jpg', '.jpeg']);
    if (!image) return null;
    result.image = image;
  }
  if (json.style !== undefined) {
    if (typeof json.style !== 'string' || !styles.includes(json.style)) return null;
    result.style = json.style as FaceStyle;
  }
  if (json.subtitle !== undefined) {
    if (!isText(json.subtitle)) return null;
    result.subtitle = json.subtitle;
  }
  if (json.lettering !== undefined) {
    if (typeof json.lettering !== 'string' || !letterings.includes(json.lettering)) return null;
    result.lettering = json.lettering as Lettering;
  }
  if (json.colours !== undefined) {
    if (!isRecord(json.colours)) return null;
    for (const [name, value] of Object.entries(json.colours)) {
      if (!colourNames.includes(name) || typeof value !== 'string' || !hexColour.test(value)) return null;
      result.colours[name as FaceColour] = value;
    }
  }
  if (json.panel !== undefined) {
    const panel = besideFace(face, json.panel, ['.svg']);
    if (!panel) return null;
    result.panel = panel;
  }
  if (json.rows !== undefined) {
    const rows = json.rows;
    if (!Array.isArray(rows) || rows.length > maxRows) return null;
    for (const row of rows as unknown[]) {
      if (!Array.isArray(row) || row.length > maxIds || !row.every((id) => isText(id, 64))) return null;
      result.rows.push([...(row as string[])]);
    }
  }
  if (json.labels !== undefined) {
    if (!isRecord(json.labels) || Object.keys(json.labels).length > maxIds) return null;
    for (const [id, label] of Object.entries(json.labels)) {
      if (!isText(label)) return null;
      result.labels[id] = label;
    }
  }
  return result.style || result.color || result.image ? result : null;
}

/**
 * The controls in the face's rows, each once and in the face's order; the controls that no
 * row names follow as a last row, so a face never hides a control. Ids the module does
 * not have are passed over.
 */
export function arrange<T extends { id: string }>(controls: readonly T[], rows: readonly string[][]): T[][] {
  const byId = new Map(controls.map((c) => [c.id, c]));
  const placed = new Set<string>();
  const arranged: T[][] = [];
  for (const row of rows) {
    const line: T[] = [];
    for (const id of row) {
      const control = byId.get(id);
      if (control && !placed.has(id)) {
        placed.add(id);
        line.push(control);
      }
    }
    if (line.length > 0) arranged.push(line);
  }
  const rest = controls.filter((c) => !placed.has(c.id));
  if (rest.length > 0) arranged.push(rest);
  return arranged;
}

const cache = new Map<string, Promise<Face | null>>();

export function loadFace(face: string): Promise<Face | null> {
  if (!face) return Promise.resolve(null);
  let pending = cache.get(face);
  if (!pending) {
    pending = fetch(`/content/${face.split('/').map(encodeURIComponent).join('/')}`)
      .then((response) => (response.ok ? response.json() : null))
      .then((json: unknown) => parseFace(face, json))
      .catch(() => null);
    cache.set(face, pending);
  }
  return pending;
}

/** A file's bytes as standard base64 text. */
export async function base64Of(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** Dark or light print that reads on a colour given as "#rgb" or "#rrggbb". */
export function inkOn(colour: string): string {
  const hex = colour.length === 4 ? [...colour.slice(1)].map((c) => c + c).join('') : colour.slice(1);
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 0.55 ? '#111' : '#eee';
}
