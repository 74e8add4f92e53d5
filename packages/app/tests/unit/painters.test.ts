import { describe, expect, it, vi } from 'vitest';
import { Telemetry } from '@korvel/bridge';
import { Follow, following, Painters, type Watcher } from '../../src/lib/painters.ts';

/** Animation frames run by hand, a clock set by hand and elements shown or hidden by hand. */
function rig() {
  const waiting: (() => void)[] = [];
  let now = 0;
  const shown = new Map<object, (on: boolean) => void>();
  const watch: Watcher = (element, on) => {
    shown.set(element, on);
    return () => shown.delete(element);
  };
  const painters = new Painters((callback) => void waiting.push(callback), () => now, () => watch);
  const telemetry = new Telemetry(async (topics) => ({ ok: true, value: { topics } }));
  return {
    painters,
    telemetry,
    show: (element: object, on: boolean) => shown.get(element)?.(on),
    run: () => waiting.splice(0).forEach((f) => f()),
    get waiting() {
      return waiting.length;
    },
    advance: (ms: number) => (now += ms),
  };
}

/** A painter that counts its paints and keeps what it was given. */
function counted(r: ReturnType<typeof rig>, topic: string, everyMs = 0) {
  const element = {};
  const drawn: (readonly number[] | undefined)[] = [];
  const remove = r.painters.add(element as Element, following(new Follow(r.telemetry, topic, everyMs), (values) => drawn.push(values && [...values])));
  return { element, drawn, remove };
}

describe('painters', () => {
  it('paint what is on screen once per frame, however many frames of telemetry came', () => {
    const r = rig();
    const meter = counted(r, 'meter:output');
    const card = counted(r, 'node:t:a');
    r.telemetry.receive({ values: { 'meter:output': [-10, -10], 'node:t:a': [1] } });
    r.painters.request();
    // Nothing is on screen yet: no frame.
    expect(r.waiting).toBe(0);
    r.show(meter.element, true);
    expect(r.waiting).toBe(1);
    for (let i = 0; i < 3; ++i) {
      r.telemetry.receive({ values: { 'meter:output': [-10 + i, -10] } });
      r.painters.request();
    }
    expect(r.waiting).toBe(1);
    r.run();
    expect(meter.drawn).toEqual([[-8, -10]]);
    // The card off screen is not painted; on screen again, it is painted afresh.
    expect(card.drawn).toEqual([]);
    r.show(card.element, true);
    r.run();
    expect(card.drawn).toEqual([[1]]);
    expect(meter.drawn).toHaveLength(1);
  });

  it('paint nothing while the values stay the same', () => {
    const r = rig();
    const meter = counted(r, 'meter:output');
    r.show(meter.element, true);
    r.telemetry.receive({ values: { 'meter:output': [-10, -10] } });
    r.run();
    const revision = r.telemetry.revision;
    r.telemetry.receive({ values: { 'meter:output': [-10, -10] } });
    expect(r.telemetry.revision).toBe(revision);
    r.painters.request();
    r.run();
    expect(meter.drawn).toHaveLength(1);
    meter.remove();
    r.painters.request();
    expect(r.waiting).toBe(0);
  });

  it('print a figure at most once per period, asking for no frame in between, and the last value after it', () => {
    const r = rig();
    const figure = counted(r, 'master', 250);
    r.show(figure.element, true);
    r.telemetry.receive({ values: { master: [-1] } });
    r.run();
    vi.useFakeTimers();
    try {
      // A number that moves on every frame asks for no frame until its period is up.
      let asked = 0;
      for (let i = 2; i <= 5; ++i) {
        r.advance(33);
        r.telemetry.receive({ values: { master: [-i] } });
        r.painters.request();
        asked += r.waiting;
        r.run();
      }
      expect(asked).toBe(0);
      expect(figure.drawn).toEqual([[-1]]);
      // Nothing more arrives: the held-back value is printed when its period is up.
      r.advance(250 - 4 * 33);
      vi.runAllTimers();
      expect(r.waiting).toBe(1);
      r.run();
      expect(figure.drawn).toEqual([[-1], [-5]]);
    } finally {
      vi.useRealTimers();
    }
  });
});
