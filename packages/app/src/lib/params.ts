// How a control shows and moves a module parameter: the 0..1 position of a knob (the
// engine's own linear, logarithmic and skewed mappings), snapping, the text with its
// unit, typed values, and the size of each gesture's step.

import type { ParamManifest, UnitName } from '@korvel/bridge';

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

const suffix: Record<UnitName, string> = {
  none: '',
  decibels: ' dB',
  hertz: ' Hz',
  milliseconds: ' ms',
  seconds: ' s',
  percent: '%',
  semitones: ' st',
  cents: ' ct',
  beatsPerMinute: ' bpm',
  ratio: ':1',
};

function decimalsFor(spec: ParamManifest, value: number): number {
  if (spec.decimals >= 0) return spec.decimals;
  if (spec.kind === 'integer') return 0;
  const a = Math.abs(value);
  return a >= 100 ? 0 : a >= 10 ? 1 : 2;
}

export function formatValue(spec: ParamManifest, value: number): string {
  if (spec.kind === 'toggle') return value >= 0.5 ? 'On' : 'Off';
  if (spec.kind === 'choice') return spec.choices[Math.round(value - spec.range.min)] ?? String(Math.round(value));
  if (spec.unit === 'hertz' && Math.abs(value) >= 1000) return `${(value / 1000).toFixed(2)} kHz`;
  if (spec.unit === 'milliseconds' && Math.abs(value) >= 1000) return `${(value / 1000).toFixed(2)} s`;
  const text = value.toFixed(decimalsFor(spec, value));
  return (text === '-0' || /^-0\.0*$/.test(text) ? text.slice(1) : text) + suffix[spec.unit];
}

/** A typed value: a number with or without its unit ("2k", "1.5 s", "-3dB"), a choice's
 * name or On/Off. Null when the text means nothing. */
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
  const match = /^([-+]?(?:\d+\.?\d*|\.\d+))\s*(k|khz|hz|ms|s|db|%|st|ct|bpm|:1)?$/.exec(t);
  if (!match) return null;
  let value = Number(match[1]);
  const unit = match[2] ?? '';
  if (unit === 'k' || unit === 'khz') value *= 1000;
  if (unit === 's' && spec.unit === 'milliseconds') value *= 1000;
  if (unit === 'ms' && spec.unit === 'seconds') value /= 1000;
  return snap(spec, value);
}
