import { describe, expect, it } from 'vitest';
import { EngineClient, SessionMirror, type Intent, type SessionState } from '@korvel/bridge';
import { FakeEngine, InProcessBridge } from '@korvel/bridge/testing';
import { Gesture } from '../../src/lib/gesture.ts';
import { LatestPerFrame, LiveReadings } from '../../src/lib/frames.ts';
import { addNode, setParam, type Session } from '../../src/lib/session.ts';

/** Animation frames run by hand. */
function frames() {
  const waiting: (() => void)[] = [];
  return {
    request: (callback: () => void) => void waiting.push(callback),
    run: () => waiting.splice(0).forEach((f) => f()),
    get waiting() {
      return waiting.length;
    },
  };
}

describe('a drag', () => {
  it('sends at most one commit per frame and ends on its last value', () => {
    const f = frames();
    const sent: Intent[] = [];
    const g = new Gesture(async (i) => void sent.push(i), 'Set Drive', (v) => ({ label: 'Set Drive', operations: [{ op: 'set', path: '/v', value: v }] }), f.request);
    g.begin();
    // 120 pointer moves, four to a frame, the last frame not yet drawn when the pointer lifts.
    for (let i = 1; i <= 120; ++i) {
      g.move(i / 120);
      if (i % 4 === 0 && i < 120) f.run();
    }
    g.end();
    f.run();
    const commits = sent.filter((i) => i.kind === 'commit');
    expect(commits.length).toBe(30);
    expect(sent[0]!.kind).toBe('beginGesture');
    expect(sent.at(-1)!.kind).toBe('endGesture');
    const last = sent.at(-2)!;
    expect(last.kind === 'commit' && last.operations?.[0]).toMatchObject({ value: 1 });
  });

  it('is one undo step in the engine holding the last value', async () => {
    const engine = new FakeEngine();
    const client = new EngineClient(new InProcessBridge(engine));
    const reply = await client.connect();
    if (!reply.ok) throw new Error(reply.error);
    const mirror = new SessionMirror(async () => client.request<SessionState>('session.snapshot'));
    client.on('session.patch', (p) => mirror.receive(p as never));
    mirror.reset(reply.value.session);
    const drive = engine.modules.find((m) => m.params.some((p) => p.id === 'drive'))!;
    const add = addNode(mirror.document as Session, 0, drive);
    expect(await client.request('session.dispatch', { kind: 'commit', label: add.label, operations: add.operations })).toMatchObject({ ok: true });
    await expect.poll(() => (mirror.document as Session).tracks?.[0]?.rig?.nodes?.length).toBe(1);
    const f = frames();
    const dispatch = (i: Intent) => client.request('session.dispatch', i);
    const g = new Gesture(dispatch, 'Set Drive', (v) => setParam(mirror.document as Session, 0, 0, 'drive', v, 'Set Drive'), f.request);
    g.begin();
    for (let i = 1; i <= 120; ++i) {
      g.move(i / 12);
      if (i % 3 === 0) f.run();
    }
    g.end();
    await expect.poll(() => mirror.history.undoLabel).toBe('Set Drive');
    await expect.poll(() => (mirror.document as Session).tracks?.[0]?.rig?.nodes?.[0]?.params?.['drive']).toBe(10);
    expect(engine.requests.filter((r) => (r.argument as Intent | null)?.kind === 'commit').length).toBeLessThanOrEqual(41);
    await client.request('session.dispatch', { kind: 'undo' });
    await expect.poll(() => (mirror.document as Session).tracks?.[0]?.rig?.nodes?.[0]?.params?.['drive']).not.toBe(10);
    await client.request('session.dispatch', { kind: 'undo' });
    await expect.poll(() => (mirror.document as Session).tracks?.[0]?.rig?.nodes?.length ?? 0).toBe(0);
  });

  it('a value pushed after a flush goes on the next frame only', () => {
    const f = frames();
    const sent: number[] = [];
    const c = new LatestPerFrame<number>((v) => sent.push(v), f.request);
    c.push(1);
    c.push(2);
    c.flush();
    f.run();
    c.push(3);
    expect(sent).toEqual([2]);
    f.run();
    expect(sent).toEqual([2, 3]);
  });
});

describe('live readings', () => {
  it('copy in once per frame, and only the topics that changed', () => {
    const f = frames();
    const live = new LiveReadings(f.request);
    const source = new Map<string, unknown>([['cpu', [0.1, 0.2]], ['meter:output', [-10, -12]]]);
    live.receive(source);
    live.receive(source);
    expect(f.waiting).toBe(1);
    f.run();
    const cpu = live.get('cpu');
    source.set('cpu', [0.1, 0.2]);
    source.set('meter:output', [-9, -12]);
    source.delete('gone');
    live.receive(source);
    f.run();
    expect(live.get('cpu')).toBe(cpu);
    expect(live.get('meter:output')).toEqual([-9, -12]);
    source.delete('cpu');
    live.receive(source);
    f.run();
    expect(live.get('cpu')).toBeUndefined();
  });

  it('keep a slow copy for printed figures, at most every quarter second', () => {
    const f = frames();
    let now = 0;
    const live = new LiveReadings(f.request, () => now, 250);
    const source = new Map<string, unknown>([['cpu', [0.1]]]);
    const step = (ms: number, cpu: number) => {
      now += ms;
      source.set('cpu', [cpu]);
      live.receive(source);
      f.run();
    };
    step(0, 0.1);
    step(100, 0.2);
    expect([live.get('cpu'), live.slow('cpu')]).toEqual([[0.2], [0.1]]);
    step(200, 0.3);
    expect([live.get('cpu'), live.slow('cpu')]).toEqual([[0.3], [0.3]]);
  });

  it('ask for no frame while nothing shown changes, and for a printed figure at most every quarter second', () => {
    const f = frames();
    let now = 0;
    const live = new LiveReadings(f.request, () => now, 250);
    const source = new Map<string, unknown>([['meter:output', [-100, -100, -100, -100]], ['cpu', [0.1, 0.1]], ['recorder', [0, 20]]]);
    live.receive(source);
    f.run();
    live.get('meter:output');
    live.slow('cpu');
    // Silence: the same readings 30 times a second for a second.
    let asked = 0;
    for (let i = 0; i < 30; ++i) {
      now += 33;
      live.receive(new Map(source));
      asked += f.waiting;
      f.run();
    }
    expect(asked).toBe(0);
    // The load moves every frame but is only printed, and the recorder's clock is not shown
    // at all: a frame when the slow copy is due, at 1023, 1287, 1551 and 1815 ms.
    for (let i = 1; i <= 30; ++i) {
      now += 33;
      source.set('cpu', [i / 100, i / 100]);
      source.set('recorder', [0, 20 + i]);
      live.receive(source);
      asked += f.waiting;
      f.run();
    }
    expect(asked).toBe(4);
    expect(live.slow('cpu')).toEqual([0.25, 0.25]);
    // A panel that starts showing the recorder reads its latest value, then every change.
    expect(live.get('recorder')).toEqual([0, 50]);
    // A level the meters draw asks for the next frame at once.
    source.set('meter:output', [-50, -50, -60, -60]);
    live.receive(source);
    expect(f.waiting).toBe(1);
    f.run();
    expect(live.get('meter:output')).toEqual([-50, -50, -60, -60]);
  });

  it('refresh a jittery figure at most once a second', () => {
    const f = frames();
    let now = 0;
    const live = new LiveReadings(f.request, () => now, 250, 1000);
    const source = new Map<string, unknown>([['cpu', [0.1, 0.1]]]);
    live.receive(source);
    f.run();
    expect(live.steady('cpu')).toEqual([0.1, 0.1]);
    let asked = 0;
    for (let i = 1; i <= 90; ++i) {
      now += 33;
      source.set('cpu', [0.1, i / 100]);
      live.receive(source);
      asked += f.waiting;
      f.run();
    }
    // Over 2970 ms: refreshed at 1023 and 2046 ms; the next is due at 3046.
    expect(asked).toBe(2);
    expect(live.steady('cpu')).toEqual([0.1, 0.62]);
  });
});
