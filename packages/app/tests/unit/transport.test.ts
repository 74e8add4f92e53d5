import { describe, expect, it } from 'vitest';
import { playStop, setTransport, TapTempo, transportOf } from '../../src/lib/transport.ts';
import type { Session } from '../../src/lib/session.ts';

describe('the transport as the engine reads it', () => {
  it.each([
    ['an empty session gives the defaults', {}, { tempo: 120, timeSignature: [4, 4] }],
    ['tempo is clamped', { tempo: 1000 }, { tempo: 300 }],
    ['a seven-eight', { timeSignature: [7, 8] }, { timeSignature: [7, 8] }],
    ['an odd note value is a quarter', { timeSignature: [7, 6] }, { timeSignature: [7, 4] }],
    ['a floating numerator is no signature', { timeSignature: [7.5, 8] }, { timeSignature: [4, 4] }],
  ])('%s', (_, transport, expected) => {
    expect(transportOf({ transport } as Session)).toMatchObject(expected);
  });

  it('reads the trainer from the ramp its drive names', () => {
    const t = transportOf({ transport: { trainer: { drive: 'backing', tempo: { start: 60 }, speed: { start: 40, step: 0.2 } } } } as Session);
    expect(t.trainer).toMatchObject({ drive: 'backing', start: 50, target: 100, step: 1, every: 4, after: 'hold', back: 2 });
    expect(transportOf({} as Session).metronome).toEqual({ on: false, volume: -12, subdivision: 1, accent: true, countIn: 0 });
  });
});

describe('transport edits', () => {
  it('make the sections they need', () => {
    const edit = setTransport({} as Session, ['metronome', 'on'], true, 'Metronome on');
    expect(edit.operations).toEqual([
      { op: 'set', path: '/transport', value: {} },
      { op: 'set', path: '/transport/metronome', value: {} },
      { op: 'set', path: '/transport/metronome/on', value: true },
    ]);
  });

  it('play starts the metronome; stop ends whatever runs', () => {
    expect(playStop({ transport: {} } as Session).operations.at(-1)).toEqual({ op: 'set', path: '/transport/metronome/on', value: true });
    const running = { transport: { metronome: { on: false }, drums: { on: true } } } as Session;
    expect(playStop(running)).toEqual({ label: 'Stop', operations: [{ op: 'set', path: '/transport/drums/on', value: false }] });
  });
});

describe('tap tempo', () => {
  it.each([
    ['steady taps half a second apart', [0, 500, 1000, 1500], 120],
    ['only the last five count', [0, 1000, 1500, 2000, 2500, 3000], 120],
    ['a long pause starts afresh', [0, 400, 3000, 3600], 100],
    ['one tap gives nothing yet', [0], null],
    ['slow taps just under two seconds apart', [0, 1990, 3980], 30.2],
  ])('%s', (_, taps, tempo) => {
    const tap = new TapTempo();
    let result: number | null = null;
    for (const t of taps) result = tap.tap(t);
    expect(result).toBe(tempo);
  });
});
