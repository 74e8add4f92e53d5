// The host's update part as the fake engine plays it: the five update requests and
// "update.changed". A check stays busy until the test finishes it with `finishCheck`.

import type { UpdateRelease, UpdateState } from '../updates.ts';
import type { Reply } from './FakeEngine.ts';

const ok = (value: unknown = {}): Reply => ({ ok: true, value });
const fail = (error: string): Reply => ({ ok: false, error });

export function fakeUpdateState(): UpdateState {
  return {
    version: '1.0.0',
    platform: 'linux',
    url: 'https://updates.korvel.example/appcast.xml',
    channel: 'stable',
    autoCheck: false,
    asked: false,
    busy: null,
    checkedAt: null,
    error: null,
    available: null,
    staged: null,
    installOnQuit: false,
    whatsNew: null,
  };
}

export class FakeUpdates {
  state: UpdateState = fakeUpdateState();
  /** Files the host was asked to show. */
  readonly revealed: string[] = [];

  constructor(private readonly emit: (event: string, payload: unknown) => void) {}

  /** Changes the state as the host would and sends "update.changed". */
  change(to: Partial<UpdateState>): void {
    this.state = { ...this.state, ...to };
    this.emit('update.changed', this.state);
  }

  /** Ends a running check: what it found, downloaded or failed with. */
  finishCheck(found: { available?: UpdateRelease | null; staged?: UpdateState['staged']; error?: string | null } = {}): void {
    this.change({ busy: null, checkedAt: 1_800_000_000, error: null, ...found });
  }

  handle(name: string, argument: unknown): Reply {
    const s = this.state;
    switch (name) {
      case 'update.get':
        return ok(s);
      case 'update.check':
        if (s.url === '') return fail('this build has no address to look for updates at');
        if (s.busy === null) this.change({ busy: 'checking' });
        return ok(this.state);
      case 'update.set':
        return this.set(argument);
      case 'update.install':
        if (s.staged?.kind === 'manual') {
          this.revealed.push(s.staged.file);
          return ok(s);
        }
        if (!s.staged) return fail('there is no update downloaded to install');
        this.change({ installOnQuit: true });
        return ok(this.state);
      case 'update.dismiss':
        this.change({ whatsNew: null });
        return ok(this.state);
      default:
        return fail(`unknown request '${name}'`);
    }
  }

  private set(argument: unknown): Reply {
    const needs = "'update.set' needs a 'channel' or 'autoCheck'";
    if (typeof argument !== 'object' || argument === null || Array.isArray(argument)) return fail(needs);
    const a = argument as Record<string, unknown>;
    if (!('channel' in a) && !('autoCheck' in a)) return fail(needs);
    const to: Partial<UpdateState> = { asked: true };
    if ('channel' in a) {
      if (a.channel !== 'stable' && a.channel !== 'beta') return fail("the channel is 'stable' or 'beta'");
      to.channel = a.channel;
      // Back on stable, a beta on offer is no longer offered.
      if (a.channel === 'stable' && this.state.available?.channel === 'beta') to.available = null;
    }
    if ('autoCheck' in a) {
      if (typeof a.autoCheck !== 'boolean') return fail("'autoCheck' is true or false");
      to.autoCheck = a.autoCheck;
    }
    this.change(to);
    return ok(this.state);
  }
}
