import type {
  AppState,
  CompanyInfoData,
  DepthUpdatePayload,
  ShortLocateRequest,
} from '../bridge/contract';
import { readShowExchanges, readShowL2Stats, readShowPriceColors, type TextStorage } from './stored_settings';
import type { TradeRow } from './trades';

// The fields a window's views render from.
export interface WindowState {
  brokerConnected: boolean;
  brokerAccount: string | null;
  brokerStatus: string;
  orderError: string | null;
  tradingState: AppState | null;
  l2Connected: boolean;
  l2Symbol: string | null;
  // The symbol the trader entered, until a word of its session arrives: the page takes nothing of any other
  // session meanwhile.
  pickedSymbol: string | null;
  l2Protocol: string | null;
  l2Status: string;
  depthData: DepthUpdatePayload | null;
  trades: TradeRow[];
  companyInfo: CompanyInfoData | null;
  dataLevel: string | null;
  depthStatus: string | null;
  luldData: { limitUp: number | null; limitDown: number | null } | null;
  borrowStatus: string | null;
  shortLocateDestinations: string[];
  shortLocateRequests: ShortLocateRequest[];
  configModalOpen: boolean;
  version: string;
  brokerType: string | null;
  showExchanges: boolean;
  showPriceColors: boolean;
  showL2Stats: boolean;
}

export function initialWindowState(storage?: TextStorage): WindowState {
  return {
    brokerConnected: false,
    brokerAccount: null,
    brokerStatus: 'Disconnected',
    orderError: null,
    tradingState: null,
    l2Connected: false,
    l2Symbol: null,
    pickedSymbol: null,
    l2Protocol: null,
    l2Status: 'Disconnected',
    depthData: null,
    trades: [],
    companyInfo: null,
    dataLevel: null,
    depthStatus: null,
    luldData: null,
    borrowStatus: null,
    shortLocateDestinations: [],
    shortLocateRequests: [],
    configModalOpen: false,
    version: '',
    brokerType: null,
    showExchanges: readShowExchanges(storage),
    showPriceColors: readShowPriceColors(storage),
    showL2Stats: readShowL2Stats(storage),
  };
}
