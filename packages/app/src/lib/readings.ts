// What a module's readings look like on its card, from the manifest's description of each:
// a level as text in its unit and a bar, a state as its label, a progress as "position of
// length", a spectrum as a line and a looper's waveform as columns. Pure functions of the
// values, so that a card draws again only when what it shows has changed.

import type { ParamManifest, ReadingManifest } from '@korvel/bridge';
import { clamp, formatValue } from './params.ts';

/** Each reading's own values, cut from the module's one array in manifest order. A slice
 * that equals the one in `previous` is that same array, so nothing downstream of an
 * unchanged reading runs again. */
export function sliceReadings(readings: readonly ReadingManifest[], values: readonly number[], previous: readonly number[][] = []): number[][] {
  let at = 0;
  return readings.map((reading, i) => {
    const slice = values.slice(at, at + reading.size);
    at += reading.size;
    const before = previous[i];
    return before && before.length === slice.length && before.every((v, k) => v === slice[k]) ? before : slice;
  });
}

/** A reading as a parameter of the same unit and range, so it shows through the page's one
 * formatter: whole counts without decimals, live numbers to a tenth. */
function asParam(reading: ReadingManifest): ParamManifest {
  const counts = reading.unit === 'none' && Number.isInteger(reading.min) && Number.isInteger(reading.max);
  return {
    id: reading.id,
    name: reading.name,
    kind: counts ? 'integer' : 'continuous',
    unit: reading.unit,
    range: { min: reading.min, max: reading.max, step: 0, mapping: 'linear', skew: 1 },
    default: reading.min,
    choices: [],
    decimals: counts ? 0 : 1,
    group: '',
    flags: { automatable: false, hidden: false, momentary: false },
  };
}

const finite = (value: number | undefined, otherwise: number) => (value !== undefined && Number.isFinite(value) ? value : otherwise);

/** A level's value inside the reading's range, as text. */
export function levelText(reading: ReadingManifest, value: number | undefined): string {
  return formatValue(asParam(reading), clamp(finite(value, reading.min), reading.min, reading.max));
}

/** Where a level's bar starts and ends, as fractions 0..1 of the range: from zero (or the
 * range's end nearest to it) to the value, so a gain reduction grows down from 0 dB and a
 * sweep up from 0 %. */
export function levelBar(reading: ReadingManifest, value: number | undefined): { from: number; to: number } {
  const { min, max } = reading;
  if (!(min < max)) return { from: 0, to: 0 };
  const at = (v: number) => (clamp(v, min, max) - min) / (max - min);
  const a = at(0);
  const b = at(finite(value, min));
  return { from: Math.min(a, b), to: Math.max(a, b) };
}

/** A state's label; the number itself when the manifest names no label for it. */
export function stateText(reading: ReadingManifest, value: number | undefined): string {
  const n = Math.round(finite(value, reading.min));
  return reading.choices?.[n - Math.round(reading.min)] ?? String(n);
}

/** A progress (position, length) as text and the share done, 0..1. */
export function progress(reading: ReadingManifest, values: readonly number[]): { text: string; fraction: number } {
  const position = finite(values[0], 0);
  const length = finite(values[1], 0);
  const fraction = length > 0 ? clamp(position / length, 0, 1) : 0;
  return { text: `${levelText(reading, position)} of ${levelText(reading, length)}`, fraction };
}

/** A spectrum as SVG polyline points across `width` by `height`, each value placed inside
 * the reading's range (its maximum at the top). */
export function spectrumPoints(reading: ReadingManifest, values: readonly number[], width: number, height: number): string {
  const { min, max } = reading;
  const span = max > min ? max - min : 1;
  const last = Math.max(values.length - 1, 1);
  return values
    .map((v, i) => {
      const y = (1 - (clamp(finite(v, min), min, max) - min) / span) * height;
      return `${round((i / last) * width)},${round(y)}`;
    })
    .join(' ');
}

/** A waveform reading: its first value is the playhead as a share of the range's top
 * (0..100 of a percent reading), then each column's minimum and maximum in the range. The columns as one SVG path of vertical strokes
 * across `width` by `height` (the range's middle on the centre line), and the playhead as
 * a fraction 0..1. */
export function waveform(reading: ReadingManifest, values: readonly number[], width: number, height: number): { path: string; playhead: number; columns: number } {
  const { min, max } = reading;
  const span = max > min ? max - min : 1;
  const y = (v: number) => round((1 - (clamp(finite(v, 0), min, max) - min) / span) * height);
  const columns = Math.max(0, Math.floor((values.length - 1) / 2));
  const strokes: string[] = [];
  for (let c = 0; c < columns; ++c) {
    const top = y(values[2 + 2 * c]!);
    const bottom = y(values[1 + 2 * c]!);
    // An empty column still marks the centre line, a hair high.
    const x = round(((c + 0.5) / columns) * width);
    strokes.push(`M${x} ${top === bottom ? top - 0.5 : top}V${top === bottom ? bottom + 0.5 : bottom}`);
  }
  const playhead = max > 0 ? clamp(finite(values[0], 0) / max, 0, 1) : 0;
  return { path: strokes.join(''), playhead, columns };
}

const round = (v: number) => Math.round(v * 10) / 10;
