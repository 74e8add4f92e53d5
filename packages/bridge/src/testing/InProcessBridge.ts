// `window.__KV__` as the host's page script builds it, posting to a fake engine in the
// same process. Replies and events arrive asynchronously, as they do from a host.

import type { Listener, PageBridge } from '../protocol.ts';
import type { FakeEngine } from './FakeEngine.ts';

export class InProcessBridge implements PageBridge {
  private nextId = 1;
  private readonly pending = new Map<number, (value: unknown) => void>();
  private readonly listeners = new Map<string, Set<Listener>>();

  constructor(readonly engine: FakeEngine) {
    engine.deliver = (message) => queueMicrotask(() => this.receive(message));
  }

  request(name: string, argument?: unknown): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      const text = JSON.stringify({ id, name, argument: argument === undefined ? null : argument });
      queueMicrotask(() => this.engine.post(text));
    });
  }

  on(event: string, listener: Listener): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  }

  receive(message: unknown): void {
    const m = message as { id?: unknown; value?: unknown; event?: string; payload?: unknown };
    if (typeof m.id === 'number') {
      const resolve = this.pending.get(m.id);
      this.pending.delete(m.id);
      resolve?.(m.value);
      return;
    }
    for (const listener of [...(this.listeners.get(m.event ?? '') ?? [])]) listener(m.payload);
  }
}

/** Waits until queued replies and events have been delivered. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; ++i) await new Promise((resolve) => setTimeout(resolve, 0));
}
