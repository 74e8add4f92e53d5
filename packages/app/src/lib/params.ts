// How a control shows and moves a module parameter: the 0..1 position of a knob (the
// engine's own linear, logarithmic and skewed mappings), snapping, the text with its
// unit, typed values, and the size of each gesture's step.

import type { ParamManifest, UnitName } from '@korvel/bridge';
import { noteName, parseNote } from './notes.ts';

export function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

/** The value the engine would hold: inside the range and on the step grid. */
export function snap(spec: ParamManifest, value: number): number {
  const { min, max, step } = spec.range;
  let v = clamp(Number.isFinite(value) ? value : spec.default, min, max);
  if (spec.kind === 'integer' || spec.kind === 'choice' || spec.kind === 'toggle') v = Math.round(v);
  if (step > 0) v = clamp(min + Math.round((v - min) / step) * step, min, max);
  return v;
}

export function toNormalized(spec: ParamManifest, value: number): number {
  const { min, max, mapping, skew } = spec.range;
  if (!(min < max)) return 0;
  const v = clamp(value, min, max);
  if (mapping === 'logarithmic' && min > 0) return Math.log(v / min) / Math.log(max / min);
  if (mapping === 'skewed') return Math.pow((v - min) / (max - min), skew);
  return (v - min) / (max - min);
}

export function fromNormalized(spec: ParamManifest, position: number): number {
  const { min, max, mapping, skew } = spec.range;
  const x = clamp(Number.isFinite(position) ? position : 0, 0, 1);
  let v: number;
  if (mapping === 'logarithmic' && min > 0) v = min * Math.pow(max / min, x);
  else if (mapping === 'skewed') v = min + (max - min) * Math.pow(x, 1 / skew);
  else v = min + (max - min) * x;
  return snap(spec, v);
}

/** Whole-range travel of a vertical drag, in pixels; Shift makes it ten times finer. */
export const dragPixels = 200;
export const fineFactor = 10;

/** Stepped controls move one value per notch, key press or this many pixels. */
const stepPixels = 12;

function isStepped(spec: ParamManifest): boolean {
  return spec.kind === 'integer' || spec.kind === 'choice' || spec.kind === 'toggle';
}

/** The value after dragging `dy` pixels downwards from `start`. */
export function dragValue(spec: ParamManifest, start: number, dy: number, fine: boolean): number {
  if (isStepped(spec)) {
    const steps = Math.trunc(-dy / (fine ? stepPixels * fineFactor : stepPixels));
    return snap(spec, start + steps * Math.max(spec.range.step, 1));
  }
  const travel = dragPixels * (fine ? fineFactor : 1);
  return fromNormalized(spec, toNormalized(spec, start) - dy / travel);
}

/** The value after `steps` key presses or wheel notches (negative: down). */
export function nudge(spec: ParamManifest, value: number, steps: number, fine: boolean): number {
  if (isStepped(spec)) return snap(spec, value + steps * Math.max(spec.range.step, 1));
  const size = fine ? 0.001 : 0.01;
  const next = fromNormalized(spec, toNormalized(spec, value) + steps * size);
  // A grid coarser than the nudge would swallow it: move at least one step.
  if (next === value && spec.range.step > 0) return snap(spec, value + Math.sign(steps) * spec.range.step);
  return next;
}

/** How one unit is shown and typed: the shown number and its suffix for a value, and the
 * factor that turns a number typed with each suffix ('' when none) into the value. */
interface Unit {
  show(spec: ParamManifest, value: number): { number: number; suffix: string; decimals?: number };
  typed(spec: ParamManifest): Record<string, number>;
}

/** A percent parameter whose range is a fraction (0..1) shows and takes 0..100 %. */
function percentScale(spec: ParamManifest): number {
  return spec.range.min >= -1 && spec.range.max <= 1 ? 100 : 1;
}

const plain = (suffix: string, ...names: string[]): Unit => ({
  show: (_spec, value) => ({ number: value, suffix }),
  typed: () => Object.fromEntries(['', ...names].map((n) => [n, 1])),
});

const units: Record<UnitName, Unit> = {
  none: plain(''),
  decibels: plain(' dB', 'db'),
  semitones: plain(' st', 'st', 'semitones', 'semitone'),
  cents: plain(' ct', 'ct', 'c', 'cents', 'cent'),
  beatsPerMinute: plain(' bpm', 'bpm'),
  ratio: plain(':1', ':1'),
  percent: {
    show: (spec, value) => {
      const scale = percentScale(spec);
      const decimals = spec.decimals < 0 ? undefined : scale === 1 ? spec.decimals : Math.max(0, spec.decimals - 2);
      return { number: value * scale, suffix: '%', ...(decimals === undefined ? {} : { decimals }) };
    },
    typed: (spec) => ({ '': 1 / percentScale(spec), '%': 1 / percentScale(spec) }),
  },
  hertz: {
    show: (_spec, value) =>
      Math.abs(value) >= 1000 ? { number: value / 1000, suffix: ' kHz', decimals: 2 } : { number: value, suffix: ' Hz' },
    typed: () => ({ '': 1, hz: 1, k: 1000, khz: 1000 }),
  },
  milliseconds: {
    show: (_spec, value) =>
      Math.abs(value) >= 1000 ? { number: value / 1000, suffix: ' s', decimals: 2 } : { number: value, suffix: ' ms' },
    typed: () => ({ '': 1, ms: 1, s: 1000, sec: 1000 }),
  },
  seconds: {
    show: (_spec, value) =>
      value !== 0 && Math.abs(value) < 1 ? { number: value * 1000, suffix: ' ms', decimals: 0 } : { number: value, suffix: ' s' },
    typed: () => ({ '': 1, s: 1, sec: 1, ms: 0.001 }),
  },
};

function autoDecimals(spec: ParamManifest, shown: number): number {
  if (spec.kind === 'integer') return 0;
  const a = Math.abs(shown);
  return a >= 100 ? 0 : a >= 10 ? 1 : 2;
}

/** A parameter that holds a MIDI note number and shows its name. */
export function isNoteParam(spec: ParamManifest): boolean {
  return spec.kind === 'integer' && spec.unit === 'none' && spec.range.min >= 0 && spec.range.max <= 127 && /\b(note|root|key)\b/i.test(spec.name);
}

export function formatValue(spec: ParamManifest, value: number): string {
  if (spec.kind === 'toggle') return value >= 0.5 ? 'On' : 'Off';
  if (spec.kind === 'choice') return spec.choices[Math.round(value - spec.range.min)] ?? String(Math.round(value));
  if (isNoteParam(spec)) return noteName(Math.round(value));
  const shown = units[spec.unit].show(spec, value);
  const decimals = shown.decimals ?? (spec.decimals >= 0 ? spec.decimals : autoDecimals(spec, shown.number));
  const text = shown.number.toFixed(decimals);
  return (/^-0(\.0*)?$/.test(text) ? text.slice(1) : text) + shown.suffix;
}

/** A typed value: a number with or without one of its unit's suffixes ("2k", "1.5 s",
 * "-3dB", "50%"), a choice's name, a note name or On/Off. Null when the text means nothing,
 * so that the control keeps its value. */
export function parseValue(spec: ParamManifest, text: string): number | null {
  const t = text.trim().toLowerCase();
  if (spec.kind === 'toggle') {
    if (['on', 'yes', 'true', '1'].includes(t)) return 1;
    if (['off', 'no', 'false', '0'].includes(t)) return 0;
    return null;
  }
  if (spec.kind === 'choice') {
    const index = spec.choices.findIndex((c) => c.toLowerCase() === t);
    if (index >= 0) return spec.range.min + index;
  }
  if (isNoteParam(spec)) {
    const note = parseNote(text);
    if (note !== null) return snap(spec, note);
  }
  const match = /^([-+]?(?:\d+\.?\d*|\.\d+))\s*([a-z%:1]*)$/.exec(t);
  if (!match) return null;
  const factor = units[spec.unit].typed(spec)[match[2] ?? ''];
  if (factor === undefined) return null;
  return snap(spec, Number(match[1]) * factor);
}
