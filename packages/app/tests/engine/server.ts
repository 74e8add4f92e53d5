// Starts the page server (kv_page_server): the page compiled into the program, a real
// bridge endpoint and a core playing a test tone, with the app's own parts (recorder,
// takes, practice log) beside it, in a temporary home of its own. Each server is stopped
// by its process id.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const serverPath = process.env.KV_PAGE_SERVER ?? '';
if (serverPath !== '' && !existsSync(serverPath)) throw new Error(`no page server at ${serverPath}`);

export interface PageServer {
  /** The page's address, "http://127.0.0.1:<port>/?token=<token>": the server answers only
   * requests that carry the token, or the cookie that loading this address sets. */
  address: string;
  /** The temporary home: the user library lies in data/Korvel/Library. */
  home: string;
  /** The app's data folder, inside the home: takes in Takes/<id>/, files a save panel
   * was asked for in Saved/. */
  data: string;
  /** The arguments of every "app.startup" the page sent, in order. */
  startups: { firstPaint?: number; interactive?: number }[];
  stop(): Promise<void>;
}

export async function startServer(args: string[] = []): Promise<PageServer> {
  const home = await mkdtemp(join(tmpdir(), 'kv-engine-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
  };
  const data = join(home, 'app');
  const child = spawn(serverPath, [...args, '--data', data], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise<number | null>((resolve) => child.once('exit', (code) => resolve(code)));
  let errors = '';
  child.stderr.setEncoding('utf8').on('data', (text: string) => (errors += text));
  const startups: PageServer['startups'] = [];
  const lines = createInterface({ input: child.stdout });
  /** Ends the server; a server that did not end cleanly (a crash, a sanitizer's report) fails. */
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null && child.pid !== undefined) {
      process.kill(child.pid, 'SIGTERM');
      const late = setTimeout(() => child.exitCode === null && child.pid !== undefined && process.kill(child.pid, 'SIGKILL'), 20_000);
      await exited;
      clearTimeout(late);
    }
    await rm(home, { recursive: true, force: true });
    if (child.exitCode !== 0) throw new Error(`the page server ended with ${child.exitCode ?? child.signalCode}: ${errors}`);
  };
  try {
    const address = await new Promise<string>((resolve, reject) => {
      lines.on('line', (line) => {
        if (line.startsWith('http://127.0.0.1:') && line.includes('/?token=')) resolve(line);
        else if (line.startsWith('app.startup ')) startups.push(JSON.parse(line.slice('app.startup '.length)));
      });
      void exited.then(() => reject(new Error(`the page server ended before it listened: ${errors}`)));
    });
    return { address, home, data, startups, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
