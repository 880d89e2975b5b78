// SPDX-License-Identifier: MIT
// A 6-decimal ERC-20 for the balance reader's interop tests: anyone may mint, and
// balanceOf reverts for one blocked holder so a reverting call can be read.
pragma solidity 0.8.37;

contract TestUsdc {
    string public constant name = "USD Coin";
    string public constant symbol = "USDC";
    uint8 public constant decimals = 6;
    address public constant BLOCKED = 0x000000000000000000000000000000000000dEaD;

    uint256 public totalSupply;
    mapping(address => uint256) private balances;

    event Transfer(address indexed from, address indexed to, uint256 value);

    function balanceOf(address holder) external view returns (uint256) {
        require(holder != BLOCKED, "holder is blocked");
        return balances[holder];
    }

    function mint(address to, uint256 value) external {
        balances[to] += value;
        totalSupply += value;
        emit Transfer(address(0), to, value);
    }

    function transfer(address to, uint256 value) external returns (bool) {
        require(balances[msg.sender] >= value, "balance too low");
        balances[msg.sender] -= value;
        balances[to] += value;
        emit Transfer(msg.sender, to, value);
        return true;
    }
}
