import { describe, expect, it } from 'vitest';
import { param } from '@korvel/bridge/testing';
import { dragValue, formatValue, fromNormalized, nudge, parseValue, snap, toNormalized } from '../../src/lib/params.ts';

const drive = param('drive', 'Drive', { max: 10, default: 5, decimals: 1 });
const time = param('time', 'Time', { min: 20, max: 2000, unit: 'milliseconds', mapping: 'logarithmic', default: 400, decimals: 0 });
const skewed = param('freq', 'Frequency', { min: 20, max: 20000, unit: 'hertz', mapping: 'skewed', skew: 0.3 });
const level = param('level', 'Level', { min: -24, max: 12, default: 0, unit: 'decibels', decimals: 1 });
const voices = param('voices', 'Voices', { kind: 'integer', min: 1, max: 4, step: 1, default: 1 });
const channel = param('channel', 'Channel', { kind: 'choice', min: 0, max: 2, step: 1, choices: ['Clean', 'Crunch', 'Lead'] });
const bright = param('bright', 'Bright', { kind: 'toggle', min: 0, max: 1, step: 1 });
const stepped = param('gain', 'Gain', { min: 0, max: 10, step: 0.5 });

describe('knob mappings', () => {
  const cases: [string, typeof drive, number, number][] = [
    ['linear middle', drive, 5, 0.5],
    ['logarithmic: the geometric middle is half way', time, Math.sqrt(20 * 2000), 0.5],
    ['skewed: the position is the fraction to the skew', skewed, 20 + (20000 - 20) * 0.5, Math.pow(0.5, 0.3)],
    ['below the range holds at 0', level, -50, 0],
    ['above the range holds at 1', level, 50, 1],
  ];
  for (const [name, spec, value, position] of cases)
    it(name, () => {
      expect(toNormalized(spec, value)).toBeCloseTo(position, 6);
    });

  it('go back and forth', () => {
    for (const spec of [drive, time, skewed, level])
      for (const x of [0, 0.1, 0.37, 0.5, 0.9, 1]) expect(toNormalized(spec, fromNormalized(spec, x))).toBeCloseTo(x, 5);
  });

  it('snap to the step grid and the range', () => {
    expect(snap(stepped, 3.3)).toBe(3.5);
    expect(snap(voices, 2.6)).toBe(3);
    expect(snap(level, 99)).toBe(12);
    expect(fromNormalized(stepped, 0.33)).toBe(3.5);
  });
});

describe('gestures', () => {
  it('drag 200 pixels up for the whole range, ten times finer with Shift', () => {
    expect(dragValue(drive, 0, -200, false)).toBe(10);
    expect(dragValue(drive, 5, 20, false)).toBeCloseTo(4);
    expect(dragValue(drive, 5, -20, true)).toBeCloseTo(5.1);
  });

  it('move stepped controls one value per notch or key', () => {
    expect(nudge(voices, 1, 1, false)).toBe(2);
    expect(nudge(voices, 4, 1, false)).toBe(4);
    expect(dragValue(channel, 0, -24, false)).toBe(2);
    expect(nudge(stepped, 5, 1, false)).toBe(5.5);
  });

  it('nudge by a hundredth of the travel, a thousandth with Shift', () => {
    expect(nudge(drive, 5, 1, false)).toBeCloseTo(5.1);
    expect(nudge(drive, 5, -1, true)).toBeCloseTo(4.99);
    expect(nudge(time, 400, 1, false)).toBeCloseTo(fromNormalized(time, toNormalized(time, 400) + 0.01));
  });
});

describe('values with units', () => {
  const shown: [typeof drive, number, string][] = [
    [level, -3, '-3.0 dB'],
    [level, -0.01, '0.0 dB'],
    [time, 400, '400 ms'],
    [time, 1500, '1.50 s'],
    [skewed, 2500, '2.50 kHz'],
    [skewed, 440, '440 Hz'],
    [param('mix', 'Mix', { max: 100, unit: 'percent', decimals: 0 }), 35, '35%'],
    [param('ratio', 'Ratio', { min: 1, max: 20, unit: 'ratio', decimals: 1 }), 4, '4.0:1'],
    [param('pitch', 'Pitch', { min: -12, max: 12, unit: 'semitones', decimals: 0 }), -5, '-5 st'],
    [param('tempo', 'Tempo', { min: 40, max: 300, unit: 'beatsPerMinute', decimals: 0 }), 120, '120 bpm'],
    [voices, 3, '3'],
    [drive, 2.25, '2.3'],
    [channel, 1, 'Crunch'],
    [bright, 1, 'On'],
    [bright, 0, 'Off'],
  ];
  for (const [spec, value, text] of shown)
    it(`show ${spec.name} ${value} as ${text}`, () => {
      expect(formatValue(spec, value)).toBe(text);
    });

  const typed: [typeof drive, string, number | null][] = [
    [level, '-3', -3],
    [level, '-3 dB', -3],
    [level, '+6dB', 6],
    [level, '40', 12],
    [time, '1.5 s', 1500],
    [time, '250ms', 250],
    [skewed, '2k', 2000],
    [skewed, '2.5 kHz', 2500],
    [channel, 'lead', 2],
    [bright, 'on', 1],
    [voices, '2.4', 2],
    [drive, 'loud', null],
    [drive, '', null],
  ];
  for (const [spec, text, value] of typed)
    it(`read "${text}" for ${spec.name}`, () => {
      expect(parseValue(spec, text)).toBe(value);
    });
});

/** Half of what the last shown digit of `text` is worth in the parameter's own unit. */
function halfDigit(spec: Parameters<typeof parseValue>[0], text: string, back: number): number {
  const number = /\d+(?:\.(\d+))?/.exec(text);
  if (!number || spec.kind !== 'continuous') return spec.range.step / 2;
  const digit = Math.pow(10, -(number[1]?.length ?? 0));
  const moved = (by: number) => text.replace(number[0], (Number(number[0]) + by).toFixed(number[1]?.length ?? 0));
  const up = parseValue(spec, moved(digit));
  const down = number[0] !== '0' ? parseValue(spec, moved(-digit)) : null;
  return Math.max(Math.abs((up ?? back) - back), Math.abs((down ?? back) - back)) / 2;
}

describe('every unit reads back what it shows', () => {
  const mix = param('mix', 'Mix', { min: 0, max: 1, default: 1, unit: 'percent' });
  const specs = [
    mix,
    param('depth', 'Depth', { min: 0, max: 100, unit: 'percent', decimals: 0 }),
    level,
    time,
    skewed,
    param('decay', 'Decay', { min: 0.1, max: 20, unit: 'seconds', mapping: 'logarithmic' }),
    param('shift', 'Shift', { min: -24, max: 24, step: 1, kind: 'integer', unit: 'semitones' }),
    param('detune', 'Detune', { min: -50, max: 50, unit: 'cents' }),
    param('ratio', 'Ratio', { min: 1, max: 20, unit: 'ratio', decimals: 1 }),
    param('tempo', 'Tempo', { min: 40, max: 300, unit: 'beatsPerMinute', decimals: 0 }),
    param('root', 'Root note', { kind: 'integer', min: 24, max: 96, step: 1 }),
    voices,
    channel,
    bright,
    stepped,
    drive,
  ];
  // The edges, the default and the positions a drag passes through.
  const reachable = (spec: (typeof specs)[number]) => [
    spec.range.min,
    spec.range.max,
    snap(spec, spec.default),
    ...Array.from({ length: 41 }, (_, i) => fromNormalized(spec, i / 40)),
  ];
  for (const spec of specs)
    it(`${spec.name} (${spec.unit}, ${spec.range.min}..${spec.range.max})`, () => {
      for (const value of reachable(spec)) {
        const text = formatValue(spec, value);
        const back = parseValue(spec, text);
        expect(back, `${value} shown as "${text}"`).not.toBeNull();
        // The text is the value to its shown precision: reading it shows the same text.
        expect(formatValue(spec, back!), `${value} shown as "${text}"`).toBe(text);
        expect(Math.abs(back! - snap(spec, value)), `${value} shown as "${text}"`).toBeLessThanOrEqual(
          halfDigit(spec, text, back!) + 1e-9,
        );
      }
      expect(parseValue(spec, formatValue(spec, spec.range.min))).toBe(spec.range.min);
      expect(parseValue(spec, formatValue(spec, spec.range.max))).toBe(spec.range.max);
    });

  const shown: [typeof drive, number, string][] = [
    [mix, 0.3, '30.0%'],
    [mix, 1, '100%'],
    [mix, 0, '0.00%'],
    [param('decay', 'Decay', { min: 0.1, max: 20, unit: 'seconds' }), 0.25, '250 ms'],
    [param('detune', 'Detune', { min: -50, max: 50, unit: 'cents', decimals: 0 }), -7, '-7 ct'],
    [param('root', 'Root note', { kind: 'integer', min: 24, max: 96, step: 1 }), 57, 'A3'],
  ];
  for (const [spec, value, text] of shown)
    it(`show ${spec.name} ${value} as ${text}`, () => {
      expect(formatValue(spec, value)).toBe(text);
    });

  const typed: [typeof drive, string, number | null][] = [
    [mix, '50%', 0.5],
    [mix, '50', 0.5],
    [mix, '150 %', 1],
    [param('decay', 'Decay', { min: 0.1, max: 20, unit: 'seconds' }), '300 ms', 0.3],
    [param('root', 'Root note', { kind: 'integer', min: 24, max: 96, step: 1 }), 'c#3', 49],
    [param('root', 'Root note', { kind: 'integer', min: 24, max: 96, step: 1 }), 'Bb2', 46],
    // No number, or a unit the parameter does not have: refused, the value stays.
    [mix, 'half', null],
    [mix, '%', null],
    [level, '3 Hz', null],
    [time, '12 dB', null],
    [skewed, 'k', null],
  ];
  for (const [spec, text, value] of typed)
    it(`read "${text}" for ${spec.name}`, () => {
      expect(parseValue(spec, text)).toBe(value);
    });
});
