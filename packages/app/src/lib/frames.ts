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
  // A copy of its own: the telemetry writes its arrays over in place.
  for (const [topic, value] of source) if (!same(into.get(topic), value)) into.set(topic, Array.isArray(value) ? value.slice() : value);
  for (const topic of [...into.keys()]) if (!source.has(topic)) into.delete(topic);
}

/** Whether copying `source` would change `into` for a topic that `counts`. */
function differs(source: ReadonlyMap<string, unknown>, into: ReadonlyMap<string, unknown>, counts: (topic: string) => boolean = () => true): boolean {
  for (const [topic, value] of source) if (counts(topic) && !same(into.get(topic), value)) return true;
  for (const topic of into.keys()) if (counts(topic) && !source.has(topic)) return true;
  return false;
}

/** One copy of the readings, refreshed at most every `everyMs` (0: every frame). */
class Copy {
  readonly values = new SvelteMap<string, unknown>();
  /** The topics something has read from this copy: only they ask for frames. */
  private readonly read = new Set<string>();
  private at = -Infinity;

  constructor(readonly everyMs: number) {}

  due(now: number): boolean {
    return now - this.at >= this.everyMs;
  }

  /** Whether refreshing now would change what a reader sees; the first refresh always does. */
  stale(source: ReadonlyMap<string, unknown>): boolean {
    if (this.at === -Infinity) return differs(source, this.values);
    return differs(source, this.values, (topic) => this.read.has(topic));
  }

  refresh(source: ReadonlyMap<string, unknown>, now: number): void {
    this.at = now;
    copy(source, this.values);
  }

  get(topic: string, source: ReadonlyMap<string, unknown> | null, now: number): unknown {
    const held = this.values.get(topic);
    if (this.read.has(topic)) return held;
    // The first read: a topic nobody read was refreshed only along with the others, so the
    // copy may be older than this copy's period allows.
    this.read.add(topic);
    if (!source || now - this.at < this.everyMs) return held;
    const latest = source.get(topic);
    return same(held, latest) ? held : latest;
  }
}

/** The live readings that steer what the page lays out (the transport's tempo, the speed
 * trainer's state), one reactive entry per topic: copied in at most once per frame, and only
 * the topics whose values changed, so a control re-renders only for its own. Meters, figures
 * and graphs are painted straight from the telemetry instead (painters.ts).
 * A frame is asked for only when it would change what is read: readings that stay the same
 * (silence, a stopped transport) and topics nobody shows cost no frame, a printed figure at
 * most one per `slowMs`, a jittery one at most one per `steadyMs`. */
export class LiveReadings {
  private readonly drawn = new Copy(0);
  private readonly printed: Copy;
  private readonly settled: Copy;
  private readonly copies: Copy[];
  private source: ReadonlyMap<string, unknown> | null = null;
  private scheduled = false;

  constructor(
    private readonly frame: FrameRequest = animationFrame,
    private readonly now: () => number = () => performance.now(),
    readonly slowMs = 250,
    readonly steadyMs = 1000,
  ) {
    this.printed = new Copy(slowMs);
    this.settled = new Copy(steadyMs);
    this.copies = [this.drawn, this.printed, this.settled];
  }

  get values(): SvelteMap<string, unknown> {
    return this.drawn.values;
  }

  /** The same readings at most every `slowMs`: for numbers printed as text, which nobody reads
   * at the display's rate and which cost a repaint each time they change. */
  get slowValues(): SvelteMap<string, unknown> {
    return this.printed.values;
  }

  get(topic: string): unknown {
    return this.drawn.get(topic, this.source, this.now());
  }

  slow(topic: string): unknown {
    return this.printed.get(topic, this.source, this.now());
  }

  /** At most every `steadyMs`: for figures that move on every frame however quiet the input
   * (the processor load, the callback statistics), which would otherwise repaint for ever. */
  steady(topic: string): unknown {
    return this.settled.get(topic, this.source, this.now());
  }

  /** The telemetry's current values; read on the next frame, if that changes anything read. */
  receive(source: ReadonlyMap<string, unknown>): void {
    this.source = source;
    if (this.scheduled || !this.worthAFrame(source)) return;
    this.scheduled = true;
    this.frame(() => {
      this.scheduled = false;
      this.apply();
    });
  }

  private worthAFrame(source: ReadonlyMap<string, unknown>): boolean {
    const now = this.now();
    return this.copies.some((c) => c.due(now) && c.stale(source));
  }

  private apply(): void {
    const source = this.source;
    if (!source) return;
    const now = this.now();
    for (const c of this.copies) if (c.due(now)) c.refresh(source, now);
  }
}
