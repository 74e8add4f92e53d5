// What a module's readings look like on its card, from the manifest's description of each:
// a level as text in its unit and a bar, a state as its label, a progress as "position of
// length", a spectrum as a line and a looper's waveform as columns. Functions of the values
// (read in place from the module's one array), so that a card draws a reading again only
// when what it shows has changed.

import type { ParamManifest, ReadingManifest } from '@korvel/bridge';
import { clamp, formatValue } from './params.ts';

/** Where each reading's values start in the module's one array, in manifest order. */
export function readingOffsets(readings: readonly ReadingManifest[]): number[] {
  let at = 0;
  return readings.map((reading) => {
    const offset = at;
    at += reading.size;
    return offset;
  });
}

/** One reading's values as last drawn, in a buffer of its own: a card draws a reading again
 * only when its own values changed, not when another reading of the module did. */
export class HeldSlice {
  private readonly held: Float64Array;
  private taken = false;

  constructor(
    readonly offset: number,
    readonly size: number,
  ) {
    this.held = new Float64Array(size);
  }

  /** Whether the reading's values in the module's `values` differ from those taken last
   * (the first time, always); takes them. */
  take(values: readonly number[]): boolean {
    let changed = !this.taken;
    for (let i = 0; i < this.size; ++i) {
      const value = values[this.offset + i] ?? Number.NaN;
      if (!Object.is(this.held[i], value)) {
        this.held[i] = value;
        changed = true;
      }
    }
    this.taken = true;
    return changed;
  }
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
export function levelBar(reading: ReadingManifest, value: number | undefined, into: Span = { from: 0, to: 0 }): Span {
  const { min, max } = reading;
  if (!(min < max)) {
    into.from = into.to = 0;
    return into;
  }
  const a = (clamp(0, min, max) - min) / (max - min);
  const b = (clamp(finite(value, min), min, max) - min) / (max - min);
  into.from = Math.min(a, b);
  into.to = Math.max(a, b);
  return into;
}

/** A part of a bar, as fractions 0..1 of its length. */
export interface Span {
  from: number;
  to: number;
}

/** A state's label; the number itself when the manifest names no label for it. */
export function stateText(reading: ReadingManifest, value: number | undefined): string {
  const n = Math.round(finite(value, reading.min));
  return reading.choices?.[n - Math.round(reading.min)] ?? String(n);
}

/** The share of a progress (position, length at `offset`) done, 0..1. */
export function progressShare(values: readonly number[], offset = 0): number {
  const position = finite(values[offset], 0);
  const length = finite(values[offset + 1], 0);
  return length > 0 ? clamp(position / length, 0, 1) : 0;
}

/** A progress (position, length at `offset`) as text and the share done, 0..1. */
export function progress(reading: ReadingManifest, values: readonly number[], offset = 0): { text: string; fraction: number } {
  const text = `${levelText(reading, finite(values[offset], 0))} of ${levelText(reading, finite(values[offset + 1], 0))}`;
  return { text, fraction: progressShare(values, offset) };
}

/** What a reading's graphics trace their lines on: a canvas's 2D context. */
export interface Pen {
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
}

/** Where a value of the reading's range sits on a drawing `height` high: its maximum at the top. */
function heightOf(reading: ReadingManifest, value: number, height: number): number {
  const { min, max } = reading;
  const span = max > min ? max - min : 1;
  return round((1 - (clamp(value, min, max) - min) / span) * height);
}

/** A spectrum of `size` values from `offset` as one line across `width` by `height`, each
 * value placed inside the reading's range (its maximum at the top). */
export function traceSpectrum(pen: Pen, reading: ReadingManifest, values: readonly number[], offset: number, size: number, width: number, height: number): void {
  const last = Math.max(size - 1, 1);
  for (let i = 0; i < size; ++i) {
    const y = heightOf(reading, finite(values[offset + i], reading.min), height);
    const x = round((i / last) * width);
    if (i === 0) pen.moveTo(x, y);
    else pen.lineTo(x, y);
  }
}

/** A waveform reading of `size` values from `offset`: its first value is the playhead as a
 * share of the range's top (0..100 of a percent reading), then each column's minimum and
 * maximum in the range. Traces the columns as vertical strokes across `width` by `height`
 * (the range's middle on the centre line); answers the playhead as a fraction 0..1. */
export function traceWaveform(pen: Pen, reading: ReadingManifest, values: readonly number[], offset: number, size: number, width: number, height: number): number {
  const { min, max } = reading;
  const columns = Math.max(0, Math.floor((size - 1) / 2));
  for (let c = 0; c < columns; ++c) {
    const top = heightOf(reading, finite(values[offset + 2 + 2 * c], 0), height);
    const bottom = heightOf(reading, finite(values[offset + 1 + 2 * c], 0), height);
    // An empty column still marks the centre line, a hair high.
    const x = round(((c + 0.5) / columns) * width);
    pen.moveTo(x, top === bottom ? top - 0.5 : top);
    pen.lineTo(x, top === bottom ? bottom + 0.5 : bottom);
  }
  return max > 0 ? clamp(finite(values[offset], 0) / max, 0, 1) : 0;
}

const round = (v: number) => Math.round(v * 10) / 10;
