// Module faces come from the content folders under "/content/": a small JSON description of
// how a module's card looks (the kind of gear it is drawn as, its colours, its printed line,
// how its controls are laid out and labelled, and an optional SVG panel beside the face
// file). A face is outside input: one that is missing or not understood leaves the plain
// card, and nothing here throws. Each face is fetched once per load.

import { legibleOn, over, parseHex, type Rgb } from './contrast.ts';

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

type Stop = readonly [rgb: Rgb, alpha: number, at?: string];
const white: Rgb = [255, 255, 255];
const black: Rgb = [0, 0, 0];

/** Light and shade laid over a face's colour: drawn as a CSS gradient, and its stops are the
 * shades that print on it must read on. */
export interface Sheen {
  css: string;
  stops: readonly Stop[];
}
function sheen(kind: string, angle: string, stops: readonly Stop[]): Sheen {
  const stop = ([rgb, alpha, at]: Stop) => `rgba(${rgb.join(', ')}, ${alpha})${at ? ` ${at}` : ''}`;
  return { css: `${kind}(${angle}, ${stops.map(stop).join(', ')})`, stops };
}
export const sheens = {
  pedal: sheen('linear-gradient', '160deg', [[white, 0.14], [white, 0, '35%'], [black, 0.14]]),
  tolex: sheen('repeating-linear-gradient', '45deg', [[white, 0.035, '0 2px'], [white, 0, '2px 4px']]),
  faceplate: sheen('linear-gradient', '180deg', [[white, 0.18], [white, 0, '30%'], [black, 0.16]]),
  rack: sheen('linear-gradient', '180deg', [[white, 0.12], [white, 0, '25%'], [black, 0.16]]),
};

/** Every shade of `colour` under `sheen`. */
export const shades = (colour: string, { stops }: Sheen): Rgb[] => stops.map(([rgb, alpha]) => over(rgb, alpha, parseHex(colour) ?? black));

/**
 * How a gear face is painted, as the custom properties its card's style reads: the body and
 * panel colours with their sheens, and the print on each, the face's own colours wherever
 * they read on what lies behind them (4.5:1 on every shade), else a near-black or near-white
 * that does. The body's print serves the title, the cabinet's controls and whatever else
 * sits on the body (asset slots, readings); the panel's print an amp's faceplate or a rack.
 */
export function faceLook(face: Face): Record<string, string> | null {
  const style = face.style;
  if (!style) return null;
  const c = face.colours;
  const look: Record<string, string> = {};
  if (c.knob) look['--pointer'] = legibleOn(['#eeeeee'], [parseHex(c.knob)!]);
  if (c.grille) look['--grille'] = c.grille;
  if (c.knob) look['--knob'] = c.knob;
  look['--face'] = c.accent ?? face.color ?? '#4fb3d9';
  if (style === 'pedal') {
    const body = c.body ?? '#5a5f68';
    const ink = legibleOn([c.ink, c.accent, '#eeeeee'], shades(body, sheens.pedal));
    return { ...look, '--body': body, '--body-sheen': sheens.pedal.css, '--body-ink': ink, '--title-ink': ink };
  }
  if (style === 'rack') {
    const panel = c.panel ?? '#2c2f33';
    const behind = shades(panel, sheens.rack);
    const ink = legibleOn([c.ink, '#e6e6e6'], behind);
    return { ...look, '--panel': panel, '--panel-sheen': sheens.rack.css, '--panel-ink': ink, '--body-ink': ink, '--title-ink': legibleOn([c.accent, ink], behind) };
  }
  const body = c.body ?? '#1c1c1c';
  const title = legibleOn([c.accent, '#e8e0c8'], shades(body, sheens.tolex));
  const panel = c.panel ?? '#c9b27a';
  return {
    ...look,
    '--body': body,
    '--body-sheen': sheens.tolex.css,
    '--title-ink': title,
    '--body-ink': title,
    '--panel': panel,
    '--panel-sheen': sheens.faceplate.css,
    '--panel-ink': legibleOn([c.ink, '#1a1a1a'], shades(panel, sheens.faceplate)),
  };
}
