// A stand-in for the shell in tests: commands answer from a table (a missing one fails as the shell's
// dispatcher does), events are delivered by `emit` to whatever the page subscribed.
import type { Backend, CommandName, Commands, EventName, Events } from '../bridge/contract';

type Answer = (args: Record<string, unknown>) => unknown;

export class FakeBackend implements Backend {
  readonly calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly handlers = new Map<string, Set<(payload: never) => void>>();

  answer<K extends CommandName>(
    cmd: K,
    answer: (args: Record<string, unknown>) => Commands[K]['answer'] | Promise<Commands[K]['answer']>,
  ): this {
    this.answers.set(cmd, answer);
    return this;
  }

  fail(cmd: CommandName, text: string): this {
    this.answers.set(cmd, () => Promise.reject(text));
    return this;
  }

  call = (<K extends CommandName>(cmd: K, ...args: [Commands[K]['args']?]) => {
    const given = (args[0] ?? {}) as Record<string, unknown>;
    this.calls.push({ cmd, args: given });
    const answer = this.answers.get(cmd);
    if (!answer) return Promise.reject(`command ${cmd} not found`);
    try {
      return Promise.resolve(answer(given));
    } catch (error) {
      return Promise.reject(error);
    }
  }) as Backend['call'];

  on = (<E extends EventName>(event: E, handler: (payload: Events[E]) => void) => {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler as (payload: never) => void);
    return () => {
      set.delete(handler as (payload: never) => void);
    };
  }) as Backend['on'];

  emit<E extends EventName>(event: E, payload: Events[E]): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) (handler as (p: Events[E]) => void)(payload);
  }

  subscribed(): string[] {
    return [...this.handlers.entries()].filter(([, set]) => set.size > 0).map(([event]) => event).sort();
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

// Lets the answers and their continuations run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
