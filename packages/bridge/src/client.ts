// The page's one way to the engine and the host. Every request resolves with a whole reply
// envelope and never rejects. "engine.connect" goes first: any other request made before
// the connect reply has arrived waits for it, so the engine never sees a request from an
// unconnected page.

import {
  protocolVersion,
  type ConnectReply,
  type Envelope,
  type Intent,
  type Listener,
  type PageBridge,
} from './protocol.ts';
import type { RequestName } from './requests.ts';

function failure(error: string): Envelope<never> {
  return { ok: false, error };
}

/** Any reply value as an envelope: a malformed one becomes a failure, never a throw. */
export function asEnvelope<T>(value: unknown): Envelope<T> {
  if (typeof value === 'object' && value !== null && 'ok' in value) {
    const reply = value as { ok: unknown; value?: unknown; error?: unknown; code?: unknown };
    if (reply.ok === true) return { ok: true, value: (reply.value ?? {}) as T };
    if (reply.ok === false) {
      const error = typeof reply.error === 'string' ? reply.error : 'the request failed';
      return typeof reply.code === 'string' ? { ok: false, error, code: reply.code } : { ok: false, error };
    }
  }
  return failure('the reply was not understood');
}

export class EngineClient {
  private releaseWaiting: (() => void) | null = null;
  private readonly waiting: Promise<void>;

  constructor(private readonly bridge: PageBridge) {
    this.waiting = new Promise((resolve) => {
      this.releaseWaiting = resolve;
    });
  }

  /** Sends "engine.connect"; a reconnect is allowed at any time. */
  connect(): Promise<Envelope<ConnectReply>> {
    const reply = this.send<ConnectReply>('engine.connect', { protocolVersion });
    void reply.then(() => {
      this.releaseWaiting?.();
      this.releaseWaiting = null;
    });
    return reply;
  }

  /** Any request but the connect; held until the first connect attempt has its reply. */
  async request<T = unknown>(name: RequestName, argument?: unknown): Promise<Envelope<T>> {
    if (name === 'engine.connect') return this.connect() as Promise<Envelope<T>>;
    await this.waiting;
    return this.send<T>(name, argument);
  }

  dispatch(intent: Intent): Promise<Envelope<{ revision: number }>> {
    return this.request('session.dispatch', intent);
  }

  on(event: string, listener: Listener): () => void {
    return this.bridge.on(event, listener);
  }

  private async send<T>(name: RequestName, argument: unknown): Promise<Envelope<T>> {
    try {
      return asEnvelope<T>(await this.bridge.request(name, argument === undefined ? null : argument));
    } catch (error) {
      return failure(error instanceof Error ? error.message : String(error));
    }
  }
}

/** The host's bridge object, when the page runs inside a host. */
export function hostBridge(): PageBridge | null {
  const candidate = (globalThis as { __KV__?: PageBridge }).__KV__;
  return candidate && typeof candidate.request === 'function' && typeof candidate.on === 'function'
    ? candidate
    : null;
}
