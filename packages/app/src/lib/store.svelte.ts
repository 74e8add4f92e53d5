// The page's state, by feature: the session and the connection (sessionStore), the
// libraries (libraryStore) and the host's own parts (appPartsStore). Components read it
// and call its methods; it alone talks to the engine.

import type { PageBridge } from '@korvel/bridge';
import { AppPartsStore } from './appPartsStore.svelte.ts';
import { LibraryStore } from './libraryStore.svelte.ts';
import { SessionStore, type Ask } from './sessionStore.svelte.ts';

export type { Status } from './sessionStore.svelte.ts';

export class RigStore extends SessionStore {
  readonly library: LibraryStore;
  readonly parts: AppPartsStore;

  constructor(bridge: PageBridge | null) {
    super(bridge);
    const ask: Ask = (name, argument) => this.ask(name, argument);
    this.library = new LibraryStore(ask);
    this.parts = new AppPartsStore(ask, (flag) => this.has(flag));
  }

  async start(): Promise<void> {
    const client = this.client;
    if (!client) {
      this.status = 'no-bridge';
      return;
    }
    this.listen(client);
    this.library.listen(client);
    this.parts.listen(client);
    if (!(await this.connect(client))) return;
    this.library.load();
    this.parts.load();
    this.loadRecovery(client);
  }

  /** Opens a preset from the library; what the engine noted while loading it shows as the message. */
  async openPreset(path: string): Promise<void> {
    const value = await this.ask<{ notes: string[] }>('preset.open', { path });
    if (value?.notes?.length) this.message = value.notes.join(' ');
  }
}
