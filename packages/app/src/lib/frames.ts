// Work paced by the display: a drag's commits and the live readings are handled at most once
// per animation frame, so a burst of pointer moves or telemetry frames costs one update.

import { SvelteMap } from 'svelte/reactivity';

/** Runs a callback on the next animation frame; the page passes requestAnimationFrame. */
export type FrameRequest = (callback: () => void) => void;

export const animationFrame: FrameRequest = (callback) => void requestAnimationFrame(() => callback());

/** Keeps only the latest value and sends it on the next frame; `flush` sends what is left at
 * once (a gesture's end), so the last value is always sent and nothing after it. */
export class LatestPerFrame<T> {
  private pending: { value: T } | null = null;
  private scheduled = false;

  constructor(
    private readonly send: (value: T) => void,
    private readonly frame: FrameRequest = animationFrame,
  ) {}

  push(value: T): void {
    this.pending = { value };
    if (this.scheduled) return;
    this.scheduled = true;
    this.frame(() => {
      this.scheduled = false;
      this.flush();
    });
  }

  flush(): void {
    const pending = this.pending;
    this.pending = null;
    if (pending) this.send(pending.value);
  }
}

function same(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
  return true;
}

function copy(source: ReadonlyMap<string, unknown>, into: Map<string, unknown>): void {
  for (const [topic, value] of source) if (!same(into.get(topic), value)) into.set(topic, value);
  for (const topic of [...into.keys()]) if (!source.has(topic)) into.delete(topic);
}

/** Whether copying `source` would change `into` for a topic that `counts`. */
function differs(source: ReadonlyMap<string, unknown>, into: ReadonlyMap<string, unknown>, counts: (topic: string) => boolean = () => true): boolean {
  for (const [topic, value] of source) if (counts(topic) && !same(into.get(topic), value)) return true;
  for (const topic of into.keys()) if (counts(topic) && !source.has(topic)) return true;
  return false;
}

/** The live readings the page shows, one reactive entry per topic: copied in at most once per
 * frame, and only the topics whose values changed, so a control re-renders only for its own.
 * A frame is asked for only when it would change what is shown: readings that stay the same
 * (silence, a stopped transport) cost no frame, and a topic only ever printed (read through
 * `slow`) costs at most one frame per `slowMs` however often its value moves. */
export class LiveReadings {
  readonly values = new SvelteMap<string, unknown>();
  /** The same readings at most every `slowMs`: for numbers printed as text, which nobody reads
   * at the display's rate and which cost a repaint each time they change. */
  readonly slowValues = new SvelteMap<string, unknown>();
  private source: ReadonlyMap<string, unknown> | null = null;
  private scheduled = false;
  private slowAt = -Infinity;
  /** Topics read at the display's rate, and topics read as printed figures. A topic in the
   * second set only is followed at the slow rate; its first `get` after that may see a value
   * up to `slowMs` old, then follows every frame. */
  private readonly readFast = new Set<string>();
  private readonly readSlow = new Set<string>();

  constructor(
    private readonly frame: FrameRequest = animationFrame,
    private readonly now: () => number = () => performance.now(),
    readonly slowMs = 250,
  ) {}

  get(topic: string): unknown {
    this.readFast.add(topic);
    return this.values.get(topic);
  }

  slow(topic: string): unknown {
    this.readSlow.add(topic);
    return this.slowValues.get(topic);
  }

  /** The telemetry's current values; read on the next frame, if they change anything. */
  receive(source: ReadonlyMap<string, unknown>): void {
    this.source = source;
    if (this.scheduled || !this.worthAFrame(source)) return;
    this.scheduled = true;
    this.frame(() => {
      this.scheduled = false;
      this.apply();
    });
  }

  private slowDue(): boolean {
    return this.now() - this.slowAt >= this.slowMs;
  }

  private worthAFrame(source: ReadonlyMap<string, unknown>): boolean {
    if (this.slowDue() && differs(source, this.slowValues)) return true;
    return differs(source, this.values, (topic) => this.readFast.has(topic) || !this.readSlow.has(topic));
  }

  private apply(): void {
    const source = this.source;
    if (!source) return;
    copy(source, this.values);
    if (!this.slowDue()) return;
    this.slowAt = this.now();
    copy(source, this.slowValues);
  }
}
