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
