import { describe, expect, it } from 'vitest';
import { EngineClient, asEnvelope, type PageBridge } from '../src/index.ts';
import { FakeEngine, InProcessBridge, settle } from '../src/testing/index.ts';

function connectedPair() {
  const engine = new FakeEngine();
  const client = new EngineClient(new InProcessBridge(engine));
  return { engine, client };
}

describe('requests', () => {
  it('give the whole envelope, failures included, and never reject', async () => {
    const { engine, client } = connectedPair();
    await client.connect();
    expect(await client.request('session.snapshot')).toMatchObject({ ok: true, value: { revision: 0 } });
    // @ts-expect-error: a name that nobody binds does not compile
    expect(await client.request('no.such')).toEqual({ ok: false, error: "unknown request 'no.such'" });
    engine.script('pack.install', () => ({ ok: false, error: 'refused', code: 'native-code' }));
    expect(await client.request('pack.install', {})).toEqual({ ok: false, error: 'refused', code: 'native-code' });
  });

  it('turn a rejected or malformed reply into a failure', async () => {
    const bridge: PageBridge = {
      request: (name) => (name === 'engine.connect' ? Promise.resolve({ ok: true, value: {} }) : name === 'bad' ? Promise.resolve(42) : Promise.reject(new Error('gone'))),
      on: () => () => {},
    };
    const client = new EngineClient(bridge);
    await client.connect();
    // @ts-expect-error: a name that nobody binds does not compile
    expect(await client.request('bad')).toEqual({ ok: false, error: 'the reply was not understood' });
    // @ts-expect-error: a name that nobody binds does not compile
    expect(await client.request('other')).toEqual({ ok: false, error: 'gone' });
    expect(asEnvelope({ ok: true })).toEqual({ ok: true, value: {} });
  });

  it('send the argument as null when there is none', async () => {
    const { engine, client } = connectedPair();
    await client.connect();
    await client.request('session.snapshot');
    expect(engine.requests.at(-1)).toEqual({ name: 'session.snapshot', argument: null });
  });
});

describe('connecting', () => {
  it('sends engine.connect with protocol 36 before any other request', async () => {
    const { engine, client } = connectedPair();
    const early = client.request('preset.list');
    await settle();
    expect(engine.names()).toEqual([]);
    const reply = await client.connect();
    expect(reply.ok).toBe(true);
    expect((await early).ok).toBe(true);
    expect(engine.requests[0]).toEqual({ name: 'engine.connect', argument: { protocolVersion: 36 } });
    expect(engine.names()).toEqual(['engine.connect', 'preset.list']);
  });

  it('hands back the version mismatch as the engine words it', async () => {
    const { engine, client } = connectedPair();
    engine.script('engine.connect', () => ({ ok: false, error: 'the UI speaks protocol 36 but the engine speaks 37' }));
    const reply = await client.connect();
    expect(reply).toEqual({ ok: false, error: 'the UI speaks protocol 36 but the engine speaks 37' });
    expect((await client.request('preset.list')).ok).toBe(false);
  });

  it('carries hello, modules, session and problems in the reply', async () => {
    const { client } = connectedPair();
    const reply = await client.connect();
    if (!reply.ok) throw new Error(reply.error);
    expect(reply.value.hello.protocolVersion).toBe(36);
    expect(reply.value.modules.length).toBeGreaterThan(0);
    expect(reply.value.session.document).toHaveProperty('tracks');
    expect(reply.value.problems).toEqual({});
  });
});
