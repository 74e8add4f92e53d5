import { describe, expect, it } from 'vitest';
import type { ReadingManifest } from '@korvel/bridge';
import { HeldSlice, levelBar, levelText, progress, readingOffsets, stateText, traceSpectrum, traceWaveform, type Pen } from '../../src/lib/readings.ts';

/** A pen that writes what it traces: "x,y" for each point of a line, "Mx yVy" for a stroke. */
function recorder(): Pen & { points: string[]; strokes: string[] } {
  const points: string[] = [];
  const strokes: string[] = [];
  let from = '';
  return {
    points,
    strokes,
    moveTo(x, y) {
      points.push(`${x},${y}`);
      from = `M${x} ${y}`;
    },
    lineTo(x, y) {
      points.push(`${x},${y}`);
      strokes.push(`${from}V${y}`);
    },
  };
}

const reading = (kind: ReadingManifest['kind'], unit: ReadingManifest['unit'], min: number, max: number, size = 1, choices?: string[]): ReadingManifest => ({
  id: kind,
  name: kind,
  kind,
  unit,
  min,
  max,
  size,
  ...(choices ? { choices } : {}),
});

// As the built-in modules describe theirs.
const reduction = reading('level', 'decibels', -24, 0);
const sweep = reading('level', 'percent', 0, 1);
const howls = reading('level', 'none', 0, 3);
const hum = reading('level', 'decibels', -100, -20);
const heard = reading('state', 'none', 0, 2, 1, ['Nothing yet', '50 Hz', '60 Hz']);
const looperState = reading('state', 'none', 0, 5, 1, ['Empty', 'Waiting', 'Recording', 'Playing', 'Overdubbing', 'Stopped']);
const position = reading('progress', 'seconds', 0, 300, 2);
const spectrum = reading('spectrum', 'decibels', -90, 0, 48);
const wave = reading('waveform', 'percent', -100, 100, 401);

describe('reading texts', () => {
  const cases: [string, ReadingManifest, number | undefined, string][] = [
    ['a gain reduction in dB, to a tenth', reduction, -3.26, '-3.3 dB'],
    ['no reduction is 0 dB, not -0', reduction, -0.01, '0.0 dB'],
    ['a reduction past the range stays at its end', reduction, -40, '-24.0 dB'],
    ['a fraction with a percent unit shows 0..100 %', sweep, 0.456, '46%'],
    ['a count without a unit has no decimals', howls, 2, '2'],
    ['a level not in dB is not printed as dB', howls, 1, '1'],
    ['a hum level below its floor', hum, -130, '-100.0 dB'],
    ['a value not yet read is the range floor', reduction, undefined, '-24.0 dB'],
    ['a value that is not a number is the floor', sweep, Number.NaN, '0%'],
  ];
  for (const [name, spec, value, text] of cases)
    it(name, () => {
      expect(levelText(spec, value)).toBe(text);
    });

  const states: [string, ReadingManifest, number, string][] = [
    ['a looper recording', looperState, 2, 'Recording'],
    ['a looper playing', looperState, 3, 'Playing'],
    ['a value a hair off its whole number', looperState, 4.0000001, 'Overdubbing'],
    ['hum heard at 60 Hz', heard, 2, '60 Hz'],
    ['a state the manifest does not name shows its number', heard, 7, '7'],
  ];
  for (const [name, spec, value, text] of states)
    it(name, () => {
      expect(stateText(spec, value)).toBe(text);
    });

  const progresses: [string, number[], string, number][] = [
    ['half through a two-second loop', [1, 2], '1.0 s of 2.0 s', 0.5],
    ['under a second shows milliseconds', [0.25, 2], '250 ms of 2.0 s', 0.125],
    ['an empty looper', [0, 0], '0.0 s of 0.0 s', 0],
    ['a position past the length holds at the end', [3, 2], '3.0 s of 2.0 s', 1],
  ];
  for (const [name, values, text, fraction] of progresses)
    it(name, () => {
      expect(progress(position, values)).toEqual({ text, fraction });
    });
});

describe('reading graphics', () => {
  it('a level bar runs from zero towards the value, inside the range', () => {
    expect(levelBar(reduction, -6)).toEqual({ from: 0.75, to: 1 });
    expect(levelBar(reduction, 0)).toEqual({ from: 1, to: 1 });
    expect(levelBar(sweep, 0.25)).toEqual({ from: 0, to: 0.25 });
    expect(levelBar(hum, -60)).toEqual({ from: 0.5, to: 1 });
    expect(levelBar(reduction, -99)).toEqual({ from: 0, to: 1 });
  });

  it('a spectrum spans the width with its top at the maximum', () => {
    const values = Array.from({ length: 48 }, (_, i) => (i === 0 ? 0 : i === 47 ? -200 : -45));
    const pen = recorder();
    // The reading sits after another's values in the module's array.
    traceSpectrum(pen, spectrum, [7, 7, ...values], 2, 48, 94, 40);
    const points = pen.points;
    expect(points).toHaveLength(48);
    expect(points[0]).toBe('0,0');
    expect(points[1]).toBe('2,20');
    expect(points[47]).toBe('94,40');
  });

  it('a waveform draws each column from its minimum to its maximum, and its playhead', () => {
    const values = [25, ...Array.from({ length: 200 }, (_, c) => (c === 3 ? [-50, 100] : [0, 0])).flat()];
    const pen = recorder();
    expect(traceWaveform(pen, wave, values, 0, 401, 200, 40)).toBe(0.25);
    const strokes = pen.strokes;
    expect(strokes).toHaveLength(200);
    expect(strokes[3]).toBe('M3.5 0V30');
    // A silent column is a hair on the centre line.
    expect(strokes[0]).toBe('M0.5 19.5V20.5');
  });

  it("draws a reading again only when its own values change", () => {
    const specs = [looperState, position];
    expect(readingOffsets(specs)).toEqual([0, 1]);
    const state = new HeldSlice(0, 1);
    const where = new HeldSlice(1, 2);
    expect([state.take([3, 0.5, 2]), where.take([3, 0.5, 2])]).toEqual([true, true]);
    expect([state.take([3, 0.6, 2]), where.take([3, 0.6, 2])]).toEqual([false, true]);
    expect([state.take([3, 0.6, 2]), where.take([3, 0.6, 2])]).toEqual([false, false]);
    expect([state.take([4, 0.6, 2]), where.take([4, 0.6, 2])]).toEqual([true, false]);
  });
});
