// The texts of the book table, apart from any page so that the trimming and the breakdown can be checked alone.
import type { AggregatedLevel, DepthUpdatePayload, ExchangeSize } from '../../bridge/contract';
import { formatPrice, formatSize } from '../../format/display_formats';
import { exchangeName } from './exchange_names';

export const LEVEL_COLOURS = 6;

export interface LadderRow {
  bidSize: string;
  bidExchange: string;
  bidPrice: string;
  askPrice: string;
  askExchange: string;
  askSize: string;
  colour: number;
}

// A quote from the consolidated top of book comes without a venue.
const venue = (code: string) => (code === '' ? 'L1' : exchangeName(code));

const pairs = (level: AggregatedLevel | undefined): readonly ExchangeSize[] =>
  level && Array.isArray(level.exchanges) ? level.exchanges : [];

export function ladderRows(depth: DepthUpdatePayload | null, showExchanges: boolean): LadderRow[] {
  if (!depth) return [];
  const bids = Array.isArray(depth.bids) ? depth.bids : [];
  const asks = Array.isArray(depth.asks) ? depth.asks : [];
  const levels = Math.max(bids.length, asks.length);
  const rows: LadderRow[] = [];
  for (let i = 0; i < levels; i += 1) {
    const bid = bids[i];
    const ask = asks[i];
    const colour = i % LEVEL_COLOURS;
    if (!showExchanges) {
      rows.push({
        bidSize: bid ? formatSize(bid.total_size) : '',
        bidExchange: '',
        bidPrice: bid ? formatPrice(bid.price) : '',
        askPrice: ask ? formatPrice(ask.price) : '',
        askExchange: '',
        askSize: ask ? formatSize(ask.total_size) : '',
        colour,
      });
      continue;
    }
    const bidPairs = pairs(bid);
    const askPairs = pairs(ask);
    const count = Math.max(1, bidPairs.length, askPairs.length);
    for (let j = 0; j < count; j += 1) {
      const b = bidPairs[j];
      const a = askPairs[j];
      rows.push({
        bidSize: b ? formatSize(b[1]) : '',
        bidExchange: b ? venue(String(b[0] ?? '')) : '',
        bidPrice: j === 0 && bid ? formatPrice(bid.price) : '',
        askPrice: j === 0 && ask ? formatPrice(ask.price) : '',
        askExchange: a ? venue(String(a[0] ?? '')) : '',
        askSize: a ? formatSize(a[1]) : '',
        colour,
      });
    }
  }
  return rows;
}
